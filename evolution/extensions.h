/* The module's extensions of Evolution's classes, registered in e_module_load. */
#pragma once

#include <libedataserver/libedataserver.h>

G_BEGIN_DECLS

#define QD_EVO_SHELL_VIEW_EXTENSION_NAME "QdEvoShellViewExtension"
#define QD_EVO_WEB_VIEW_EXTENSION_NAME "QdEvoWebViewExtension"

void qd_evo_shell_view_extension_register(GTypeModule *module);
void qd_evo_web_view_extension_register(GTypeModule *module);
/* Their types; 0 before they are registered. */
GType qd_evo_shell_view_extension_type(void);
GType qd_evo_web_view_extension_type(void);

G_END_DECLS
