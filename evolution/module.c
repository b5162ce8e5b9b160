/* module-quilldial.so: "Dial with Quilldial" in Evolution's contacts view. */
#include "extensions.h"
#include "host_call.h"

#include <gmodule.h>

G_MODULE_EXPORT void e_module_load(GTypeModule *type_module);
G_MODULE_EXPORT void e_module_unload(GTypeModule *type_module);

G_MODULE_EXPORT void e_module_load(GTypeModule *type_module)
{
    GType shell_view = g_type_from_name(QD_EVO_SHELL_VIEW_EXTENSION_NAME);

    /* Evolution calls this each time the module comes into use again; its
     * types, once registered by this module, stay. Another copy of the
     * module (the per-user one and the system's) registers nothing. */
    if (shell_view && g_type_get_plugin(shell_view) != G_TYPE_PLUGIN(type_module)) {
        g_message("%s is loaded already from another copy of the module; this copy is not used",
                  QD_EVO_SHELL_VIEW_EXTENSION_NAME);
        return;
    }
    qd_evo_i18n_init();
    qd_evo_shell_view_extension_register(type_module);
    qd_evo_web_view_extension_register(type_module);
    g_debug("module loaded");
}

G_MODULE_EXPORT void e_module_unload(GTypeModule *type_module) {}
