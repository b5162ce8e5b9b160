/*
 * Turns the host's dial entries into GtkUIManager actions and menu items, and starts the dial when
 * one is activated. A caller initialises a QdEvoUi, then on each update asks qd_evo_ui_shows
 * whether the items still fit; on FALSE the old ones are already gone and it adds a submenu or a
 * single item. Activation passes from the DialTarget on the action to qd_evo_start_dial, which
 * spawns the host program and hands a DialJob to the completion callback. Both hold the widget
 * weakly, so a dial can outlast its window. The cache keeps the last answer, so an unchanged
 * contact costs no further blocking call.
 */
#include "menu_ui.h"

#include "host_call.h"

#include <e-util/e-util.h>
#include <glib/gi18n-lib.h>

/* How long a menu waits for the host's answer. */
#define QD_EVO_ASK_TIMEOUT_MS 3000

/* Needs a zeroed or finished ui, because the fields are overwritten without being released. A
   non-NULL manager afterwards marks ui as initialised, which clear and fini test. */
void qd_evo_ui_init(QdEvoUi *ui, GtkUIManager *manager, const gchar *group_name)
{
    ui->manager = g_object_ref(manager);
    ui->group = gtk_action_group_new(group_name);
    gtk_ui_manager_insert_action_group(manager, ui->group, 0);
    ui->merge_id = 0;
    ui->shown = NULL;
}

void qd_evo_ui_clear(QdEvoUi *ui)
{
    GList *actions, *link;

    if (!ui->manager) return;
    /* Merge ids from GTK start at 1, so 0 can stand for "nothing added". One removal takes out
       everything, since all items share the id. */
    if (ui->merge_id) {
        gtk_ui_manager_remove_ui(ui->manager, ui->merge_id);
        ui->merge_id = 0;
    }
    /* The list is a copy, so removing actions from the group while walking it is fine; only the
       list itself is freed here. */
    actions = gtk_action_group_list_actions(ui->group);
    for (link = actions; link; link = link->next)
        gtk_action_group_remove_action(ui->group, link->data);
    g_list_free(actions);
    g_clear_pointer(&ui->shown, g_free);
    /* GTK would otherwise rebuild the menus later, from an idle callback. */
    gtk_ui_manager_ensure_update(ui->manager);
}

/* More than a query: on FALSE the old items have been removed and key is stored, so the caller
   must now add items for a non-NULL key. With "A" shown, asking for "A" changes nothing; asking
   for "B" clears, stores "B" and returns FALSE. A caller that resets shown to NULL while items
   exist forces a rebuild at the next non-NULL key. */
gboolean qd_evo_ui_shows(QdEvoUi *ui, const gchar *key)
{
    if (ui->merge_id && g_strcmp0(ui->shown, key) == 0) return TRUE;
    if (!ui->merge_id && !key) return TRUE;
    qd_evo_ui_clear(ui);
    ui->shown = g_strdup(key);
    return FALSE;
}

/* Does nothing before init or on a second call. The clear comes first because it still needs both
   the group and the manager. */
void qd_evo_ui_fini(QdEvoUi *ui)
{
    if (!ui->manager) return;
    qd_evo_ui_clear(ui);
    gtk_ui_manager_remove_action_group(ui->manager, ui->group);
    g_clear_object(&ui->group);
    g_clear_object(&ui->manager);
}

/* What an item dials, kept on its action. */
typedef struct {
    gchar *name;
    gchar *label;
    gchar *value;
    GWeakRef alert_widget;
} DialTarget;

static void dial_target_free(gpointer data)
{
    DialTarget *target = data;

    g_free(target->name);
    g_free(target->label);
    g_free(target->value);
    /* A weak reference is registered with its object by address, so it must be cleared before the
       memory holding it is freed. */
    g_weak_ref_clear(&target->alert_widget);
    g_free(target);
}

static void item_activated(GtkAction *action, gpointer data)
{
    DialTarget *target = data;
    /* Gives a strong reference, or NULL if the widget is gone; it keeps the widget alive during
       the call and is dropped after it. */
    GtkWidget *widget = g_weak_ref_get(&target->alert_widget);

    qd_evo_start_dial(target->name, target->label, target->value, widget);
    g_clear_object(&widget);
}

/* One counter for the whole process, so names stay unique across UI managers and rebuilds. */
static guint next_item(void)
{
    static guint counter;

    return ++counter;
}

/* The id is made with the first item, which keeps a non-zero merge_id equivalent to "items exist". */
static void ensure_merge_id(QdEvoUi *ui)
{
    if (!ui->merge_id) ui->merge_id = gtk_ui_manager_new_merge_id(ui->manager);
}

/* Adds an action (and its menu item) at path. */
static void add_action_item(QdEvoUi *ui, const gchar *path, const gchar *text, const gchar *tooltip,
                            const QdEvoMenu *menu, const QdEvoEntry *entry, GtkWidget *alert_widget)
{
    g_autofree gchar *name = g_strdup_printf("quilldial-item-%u", next_item());
    GtkAction *action = gtk_action_new(name, text, tooltip, NULL);

    /* Without an entry, or with one not offered, the item is greyed out and gets no handler. */
    gtk_action_set_sensitive(action, entry && entry->offered);
    if (entry && entry->offered) {
        DialTarget *target = g_new0(DialTarget, 1);

        /* Copies, because the menu belongs to a cache that may free it while the action lives. The
           value is the number as stored, not what the phone dials. */
        target->name = g_strdup(menu->name);
        target->label = g_strdup(entry->label);
        target->value = g_strdup(entry->number);
        g_weak_ref_init(&target->alert_widget, alert_widget);
        /* The closure owns target and frees it when the handler goes away with the action. */
        g_signal_connect_data(action, "activate", G_CALLBACK(item_activated), target,
                              (GClosureNotify)(void (*)(void))dial_target_free, 0);
    }
    gtk_action_group_add_action(ui->group, action);
    ensure_merge_id(ui);
    /* The name serves as both node and action name. FALSE appends, so items keep the order of the
       entries. */
    gtk_ui_manager_add_ui(ui->manager, ui->merge_id, path, name, name, GTK_UI_MANAGER_MENUITEM, FALSE);
    g_object_unref(action);
}

/* If the counter stands at 0, the submenu becomes quilldial-menu-1, the separator
   quilldial-separator-2, and the first entry lands at parent_path/quilldial-menu-1 as
   quilldial-item-3. */
void qd_evo_ui_add_menu(QdEvoUi *ui, const gchar *parent_path, const QdEvoMenu *menu, const gchar *no_menu_why,
                        GtkWidget *alert_widget)
{
    g_autofree gchar *menu_name = g_strdup_printf("quilldial-menu-%u", next_item());
    g_autofree gchar *separator = g_strdup_printf("quilldial-separator-%u", next_item());
    g_autofree gchar *menu_path = NULL;
    const gchar *title = menu && menu->title ? menu->title : "Dial with Quilldial";
    GtkAction *submenu = gtk_action_new(menu_name, title, NULL, "call-start");
    guint i;

    gtk_action_group_add_action(ui->group, submenu);
    g_object_unref(submenu);
    ensure_merge_id(ui);
    gtk_ui_manager_add_ui(ui->manager, ui->merge_id, parent_path, separator, NULL, GTK_UI_MANAGER_SEPARATOR, FALSE);
    /* Must precede the items, whose path runs through this node. */
    gtk_ui_manager_add_ui(ui->manager, ui->merge_id, parent_path, menu_name, menu_name, GTK_UI_MANAGER_MENU, FALSE);
    menu_path = g_strconcat(parent_path, "/", menu_name, NULL);
    if (!menu) {
        /* TRANSLATORS: Evolution's menu, when the host program could not be asked; %s is why. */
        g_autofree gchar *text = g_strdup_printf(_("Quilldial cannot tell what it dials: %s"), no_menu_why);

        add_action_item(ui, menu_path, text, NULL, NULL, NULL, alert_widget);
        return;
    }
    for (i = 0; i < menu->entries->len; i++) {
        const QdEvoEntry *entry = g_ptr_array_index(menu->entries, i);
        g_autofree gchar *text = qd_evo_entry_text(entry);

        add_action_item(ui, menu_path, text, entry->notes, menu, entry, alert_widget);
    }
}

void qd_evo_ui_add_item(QdEvoUi *ui, const gchar *parent_path, const QdEvoMenu *menu, const QdEvoEntry *entry,
                        GtkWidget *alert_widget)
{
    g_autofree gchar *entry_text = qd_evo_entry_text(entry);
    g_autofree gchar *text = g_strdup_printf("%s: %s", menu->title ? menu->title : "Dial with Quilldial", entry_text);

    add_action_item(ui, parent_path, text, entry->notes, menu, entry, alert_widget);
}

/* The alert bar nearest to widget: the part of the window it is in. */
static EAlertSink *alert_sink_of(GtkWidget *widget)
{
    GtkWidget *w;

    /* The search starts at the parent: a widget that is itself a sink is used only when no
       ancestor is one. */
    for (w = widget ? gtk_widget_get_parent(widget) : NULL; w; w = gtk_widget_get_parent(w)) {
        if (E_IS_ALERT_SINK(w)) return E_ALERT_SINK(w);
    }
    return widget && E_IS_ALERT_SINK(widget) ? E_ALERT_SINK(widget) : NULL;
}

/* State of one running dial, freed exactly once: in dial_done, or in qd_evo_start_dial when the
   program could not be started. */
typedef struct {
    gchar *value;
    GWeakRef alert_widget;
} DialJob;

static void show_failure(DialJob *job, const gchar *why)
{
    GtkWidget *widget = g_weak_ref_get(&job->alert_widget);
    EAlertSink *sink = alert_sink_of(widget);
    /* TRANSLATORS: the heading of Evolution's alert bar after a failed dial; %s is the number as stored. */
    g_autofree gchar *primary = g_strdup_printf(_("Quilldial did not dial “%s”"), job->value);

    g_message("%s: %s", primary, why);
    /* If the widget has gone, or no sink is found, the failure is only logged. */
    if (sink) e_alert_submit(sink, "system:generic-error", primary, why, NULL);
    g_clear_object(&widget);
}

static void dial_job_free(DialJob *job)
{
    g_free(job->value);
    g_weak_ref_clear(&job->alert_widget);
    g_free(job);
}

static void dial_done(GObject *source, GAsyncResult *result, gpointer data)
{
    DialJob *job = data;
    GSubprocess *process = G_SUBPROCESS(source);
    g_autofree gchar *err = NULL;
    g_autofree gchar *failure = NULL;
    GError *error = NULL;

    if (!g_subprocess_communicate_utf8_finish(process, result, NULL, &err, &error)) {
        failure = g_strdup(error->message);
        g_error_free(error);
    } else {
        /* Communication ends only after the process has exited, so its status can be read here. A
           NULL result means nothing is shown. */
        failure = qd_evo_dial_failure(g_subprocess_get_status(process), err);
    }
    if (failure) show_failure(job, failure);
    dial_job_free(job);
}

void qd_evo_start_dial(const gchar *name, const gchar *label, const gchar *value, GtkWidget *alert_widget)
{
    g_autofree gchar *program = qd_evo_host_program();
    g_auto(GStrv) argv = qd_evo_dial_argv(program, name, label, value);
    DialJob *job = g_new0(DialJob, 1);
    GSubprocess *process;
    GError *error = NULL;

    job->value = g_strdup(value);
    g_weak_ref_init(&job->alert_widget, alert_widget);
    /* No shell: the value is one argument, whatever it holds. */
    process = g_subprocess_newv((const gchar *const *)argv,
                                G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE,
                                &error);
    if (!process) {
        show_failure(job, error->message);
        g_error_free(error);
        dial_job_free(job);
        return;
    }
    /* With no input given, the child's stdin is closed at once, so it reads end of file instead of
       waiting. The pending operation holds its own reference to process. */
    g_subprocess_communicate_utf8_async(process, NULL, NULL, dial_done, job);
    g_object_unref(process);
}

/* The menu and *why belong to the cache and last until it is cleared or asked about another vCard.
   On success *why is NULL. */
const QdEvoMenu *qd_evo_cache_menu(QdEvoCache *cache, EContact *contact, const gchar **why)
{
    g_autofree gchar *vcard = qd_evo_contact_vcard(contact);
    GError *error = NULL;

    if (g_strcmp0(vcard, cache->vcard) != 0) {
        qd_evo_cache_clear(cache);
        cache->vcard = g_steal_pointer(&vcard);
        cache->menu = qd_evo_ask_host(contact, QD_EVO_ASK_TIMEOUT_MS, &error);
        if (!cache->menu) {
            /* A failure is asked again the next time. */
            cache->error = g_strdup(error ? error->message : "no answer");
            /* Without a stored vCard the next comparison fails, so the host is asked again. */
            g_clear_pointer(&cache->vcard, g_free);
            g_clear_error(&error);
        }
    }
    if (why) *why = cache->error;
    return cache->menu;
}

void qd_evo_cache_clear(QdEvoCache *cache)
{
    g_clear_pointer(&cache->vcard, g_free);
    g_clear_pointer(&cache->menu, qd_evo_menu_free);
    g_clear_pointer(&cache->error, g_free);
}
