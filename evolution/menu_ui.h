/* The module's menus in Evolution's GtkUIManager menus, and the dial that
 * choosing an entry starts. */
#pragma once

#include <gtk/gtk.h>

#include "menu_model.h"

G_BEGIN_DECLS

/* The actions and menu items the module added to one UI manager. */
typedef struct {
    GtkUIManager *manager;
    GtkActionGroup *group;
    guint merge_id;
    gchar *shown; /* what the items were made for; NULL when there are none */
} QdEvoUi;

void qd_evo_ui_init(QdEvoUi *ui, GtkUIManager *manager, const gchar *group_name);
/* Takes away every item and action added since the last clear. */
void qd_evo_ui_clear(QdEvoUi *ui);
/* Whether the items shown were made for key (an open menu is left as it is
 * when nothing changed); else they are taken away, and key is kept as what the
 * next items are made for (NULL: none). */
gboolean qd_evo_ui_shows(QdEvoUi *ui, const gchar *key);
void qd_evo_ui_fini(QdEvoUi *ui);

/* Adds at parent_path a separator and a submenu titled by the action's title
 * with one item per entry of menu (those not offered insensitive, with the
 * reason), or, without menu, one insensitive item saying why there is none.
 * The dial's failure goes to the alert sink of alert_widget. */
void qd_evo_ui_add_menu(QdEvoUi *ui, const gchar *parent_path, const QdEvoMenu *menu, const gchar *no_menu_why,
                        GtkWidget *alert_widget);

/* Adds at parent_path one item for entry, titled "TITLE: ENTRY". */
void qd_evo_ui_add_item(QdEvoUi *ui, const gchar *parent_path, const QdEvoMenu *menu, const QdEvoEntry *entry,
                        GtkWidget *alert_widget);

/* Runs the dial of value (with the contact's name and the number's label)
 * without waiting for it; a failure is shown in the alert bar of
 * alert_widget's window part. */
void qd_evo_start_dial(const gchar *name, const gchar *label, const gchar *value, GtkWidget *alert_widget);

/* A small cache of the host's answer for the contact last asked about. */
typedef struct {
    gchar *vcard;
    QdEvoMenu *menu;
    gchar *error;
} QdEvoCache;

/* The menu of contact, asked of the host only when the contact's numbers
 * changed; NULL with *why set when there is none. */
const QdEvoMenu *qd_evo_cache_menu(QdEvoCache *cache, EContact *contact, const gchar **why);
void qd_evo_cache_clear(QdEvoCache *cache);

G_END_DECLS
