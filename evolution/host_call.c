/*
 * Builds the command lines of the host program, runs it, and turns the way it ended into text for
 * the user. The program's path is looked up first and handed to the argument builders;
 * qd_evo_run_sync then takes such a list, feeds the program one input string and returns its
 * output. A run that exits badly is worded by qd_evo_dial_failure, which prefers the text
 * qd_evo_closing_line finds. Nothing is kept between calls except the gettext binding made by
 * qd_evo_i18n_init. Returned strings and lists belong to the caller.
 */
#include "host_call.h"

#include <glib/gi18n-lib.h>
#include <string.h>
#include <sys/wait.h>

#ifndef QD_EVO_LOCALEDIR
#define QD_EVO_LOCALEDIR "/usr/share/locale"
#endif
#ifndef QD_EVO_HOST_PROGRAM
#define QD_EVO_HOST_PROGRAM "/usr/bin/quilldial"
#endif

/* An empty variable counts as unset. The result is a copy in either case, so the caller can free
   it without knowing where it came from. */
gchar *qd_evo_host_program(void)
{
    const gchar *program = g_getenv("QUILLDIAL_PROGRAM");

    return g_strdup(program && *program ? program : QD_EVO_HOST_PROGRAM);
}

/* The catalogs of the host the module runs: $QUILLDIAL_LOCALEDIR when set,
 * else beside the program (../share/locale of an installed one, ../locale of
 * a built one), else the installed folder. */
gchar *qd_evo_locale_dir(const gchar *program)
{
    static const gchar *const beside[] = {"../share/locale", "../locale"};
    const gchar *chosen = g_getenv("QUILLDIAL_LOCALEDIR");
    g_autofree gchar *folder = NULL;
    gsize i;

    /* A folder named by the variable is taken as it is; only the two beside the program are tested
       for existence. */
    if (chosen && *chosen) return g_strdup(chosen);
    folder = g_path_get_dirname(program);
    /* For /usr/bin/quilldial the first try is /usr/bin/../share/locale, which is
       /usr/share/locale. */
    for (i = 0; i < G_N_ELEMENTS(beside); i++) {
        gchar *dir = g_build_filename(folder, beside[i], NULL);

        if (g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
        g_free(dir);
    }
    return g_strdup(QD_EVO_LOCALEDIR);
}

void qd_evo_i18n_init(void)
{
    g_autofree gchar *program = qd_evo_host_program();
    g_autofree gchar *dir = qd_evo_locale_dir(program);

    bindtextdomain(GETTEXT_PACKAGE, dir);
    /* GTK takes UTF-8 text only, whatever character set the user's locale has. */
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}

gchar **qd_evo_actions_argv(const gchar *program)
{
    GStrvBuilder *argv = g_strv_builder_new();
    gchar **out;

    g_strv_builder_add_many(argv, program, "actions", "--json", "--vcard", "-", NULL);
    /* Ending the builder hands over the strings, so the unref below frees just the builder. */
    out = g_strv_builder_end(argv);
    g_strv_builder_unref(argv);
    return out;
}

gchar **qd_evo_dial_argv(const gchar *program, const gchar *name, const gchar *label, const gchar *value)
{
    GStrvBuilder *argv = g_strv_builder_new();
    gchar **out;

    /* The options have to stand before "dial". With name "Ann", no label and value "-5" the list
       is: program, --notify, --contact-name, Ann, dial, --, -5. */
    g_strv_builder_add_many(argv, program, "--notify", NULL);
    if (name && *name) g_strv_builder_add_many(argv, "--contact-name", name, NULL);
    if (label && *label) g_strv_builder_add_many(argv, "--label", label, NULL);
    /* After "--" a value that begins with "-" is still the value. */
    g_strv_builder_add_many(argv, "dial", "--", value, NULL);
    out = g_strv_builder_end(argv);
    g_strv_builder_unref(argv);
    return out;
}

gchar *qd_evo_closing_line(const gchar *stderr_text)
{
    g_auto(GStrv) lines = NULL;
    gint i;

    if (!stderr_text) return NULL;
    /* Splitting at either character makes an empty piece out of each "\r\n", which the backward
       search skips: "quilldial: busy\r\n" gives "busy". */
    lines = g_strsplit_set(stderr_text, "\r\n", -1);
    /* The index is signed because an empty text has no pieces: it then starts at -1 and the loop
       does not run. */
    for (i = (gint)g_strv_length(lines) - 1; i >= 0; i--) {
        const gchar *line = lines[i];

        if (g_str_has_prefix(line, "quilldial: ")) line += strlen("quilldial: ");
        if (*line) return g_strdup(line);
    }
    return NULL;
}

/* The exit status decides first: with 0 the result is NULL even if something was written to
   standard error. A closing line beats the general texts for other exit codes, but a death by
   signal is always reported as such. */
gchar *qd_evo_dial_failure(gint wait_status, const gchar *stderr_text)
{
    g_autofree gchar *line = qd_evo_closing_line(stderr_text);

    if (WIFEXITED(wait_status)) {
        gint code = WEXITSTATUS(wait_status);

        if (code == 0) return NULL;
        /* TRANSLATORS: Evolution's alert bar, when a dial's program ended without a closing line. */
        if (code == 127 && !line) return g_strdup(_("quilldial could not be started"));
        if (line) return g_steal_pointer(&line);
        return g_strdup_printf(_("quilldial ended with exit status %d"), code);
    }
    if (WIFSIGNALED(wait_status))
        return g_strdup_printf(_("quilldial was ended by signal %d (%s)"), WTERMSIG(wait_status),
                               g_strsignal(WTERMSIG(wait_status)));
    return g_strdup(_("quilldial ended abnormally"));
}

/* Shared by the waiting loop and its two callbacks. It lives on the stack of qd_evo_run_sync,
   which therefore must not return while a callback can still run. */
typedef struct {
    gboolean done;
    gboolean timed_out;
    gchar *out;
    gchar *err;
    GError *error;
} RunState;

static void run_done(GObject *source, GAsyncResult *result, gpointer data)
{
    RunState *state = data;

    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &state->out, &state->err, &state->error);
    /* Set on failure and cancellation too, since the loop waits for this flag alone once the time
       is up. */
    state->done = TRUE;
}

/* Just raises the flag; the loop in qd_evo_run_sync does the killing. */
static gboolean run_timed_out(gpointer data)
{
    ((RunState *)data)->timed_out = TRUE;
    return G_SOURCE_REMOVE;
}

gchar *qd_evo_run_sync(const gchar *const *argv, const gchar *input, guint timeout_ms, GError **error)
{
    GMainContext *context = g_main_context_new();
    GSubprocess *process;
    GCancellable *cancellable;
    GSource *timeout;
    RunState state = {0};
    gchar *out = NULL;

    /* Only this context runs while waiting: no event of the caller's is handled meanwhile. */
    g_main_context_push_thread_default(context);
    process = g_subprocess_newv(
        argv, G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE, error);
    if (!process) {
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return NULL;
    }
    cancellable = g_cancellable_new();
    /* The result is delivered to the context that is the thread's default at this call, hence the
       push above. The timer goes to the same context, so one loop sees both. */
    g_subprocess_communicate_utf8_async(process, input, cancellable, run_done, &state);
    timeout = g_timeout_source_new(timeout_ms);
    g_source_set_callback(timeout, run_timed_out, &state, NULL);
    g_source_attach(timeout, context);
    while (!state.done && !state.timed_out)
        g_main_context_iteration(context, TRUE);
    /* Tests done and not timed_out, so an answer that arrives together with the timeout still
       counts. */
    if (!state.done) {
        g_subprocess_force_exit(process);
        g_cancellable_cancel(cancellable);
        /* Cancelling does not end the operation at once. run_done still has to write into state,
           so the loop goes on until it has. */
        while (!state.done)
            g_main_context_iteration(context, TRUE);
        g_clear_error(&state.error);
        /* TRANSLATORS: %s is the host program's path, %u milliseconds. */
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, _("%s did not answer within %u ms"), argv[0], timeout_ms);
    } else if (state.error) {
        g_propagate_error(error, g_steal_pointer(&state.error));
    } else if (!g_subprocess_get_if_exited(process) || g_subprocess_get_exit_status(process) != 0) {
        g_autofree gchar *why = qd_evo_dial_failure(g_subprocess_get_status(process), state.err);

        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, why ? why : _("quilldial failed"));
    } else {
        out = g_steal_pointer(&state.out);
    }
    /* When the program answered first the timer is still attached and points at state, so it is
       destroyed before the stack frame goes. */
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(cancellable);
    g_object_unref(process);
    g_free(state.out);
    g_free(state.err);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}
