/* How the module runs the host program: the command lines, the program's
 * place, and what a dial's exit status and standard error mean for the user.
 * Plain functions, without a display, that the tests link. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* The host program: $QUILLDIAL_PROGRAM when set (tests), else the installed one. */
gchar *qd_evo_host_program(void);

/* Where the catalogs of the host program are ($QUILLDIAL_LOCALEDIR, beside
 * the program, or the installed folder), and the module's texts bound to them
 * (the host's message domain), so the module speaks the host's language. */
gchar *qd_evo_locale_dir(const gchar *program);
void qd_evo_i18n_init(void);

/* quilldial actions --json --vcard -   (the contact's vCard on standard input) */
gchar **qd_evo_actions_argv(const gchar *program);

/* quilldial --notify [--contact-name NAME] [--label LABEL] dial -- VALUE
 * The value is one argument, as stored; an empty name or label is left out. */
gchar **qd_evo_dial_argv(const gchar *program, const gchar *name, const gchar *label, const gchar *value);

/* The host's closing line: the last line of its standard error that is not
 * empty, without "quilldial: ". NULL when there is none. */
gchar *qd_evo_closing_line(const gchar *stderr_text);

/* What to tell the user of a dial that ended with wait_status (as
 * g_subprocess_get_status gives it) and stderr_text: NULL when it dialled,
 * else the text for the alert bar. */
gchar *qd_evo_dial_failure(gint wait_status, const gchar *stderr_text);

/* Runs argv with input on its standard input and waits for it, at most
 * timeout_ms, without running the caller's main loop. Its standard output,
 * or NULL with *error set when it could not run, did not end in time (it is
 * killed) or did not exit 0 (the message is its closing line). */
gchar *qd_evo_run_sync(const gchar *const *argv, const gchar *input, guint timeout_ms, GError **error);

G_END_DECLS
