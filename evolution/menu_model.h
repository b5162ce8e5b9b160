/* What the module offers on a contact: the entries of its "Dial with
 * Quilldial" menus, made from the host's answer to `quilldial actions`.
 * Plain functions, without a display, that the tests link. */
#pragma once

#include <glib.h>
#include <libebook/libebook.h>

G_BEGIN_DECLS

/* One number of a contact and what the action does on it. */
typedef struct {
    gchar *number;     /* as stored */
    gchar *label;      /* "work", "mobile", "home fax", ...: what the host is given back */
    gchar *label_text; /* the label in the user's language, as shown */
    gchar *dials;      /* what the phone dials; NULL when nothing */
    gchar *reason;     /* why it is not offered; NULL when it is */
    gchar *notes;      /* what is left out of the number, one sentence a line; NULL for none */
    gboolean offered;
    gboolean is_default; /* the contact's preferred number */
} QdEvoEntry;

/* The entries of one contact: the action's title, the contact's name as the
 * host names it, and its numbers, the preferred one first. */
typedef struct {
    gchar *title;
    gchar *name;
    GPtrArray *entries; /* of QdEvoEntry */
} QdEvoMenu;

void qd_evo_menu_free(QdEvoMenu *menu);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(QdEvoMenu, qd_evo_menu_free)

/* Whether the contact holds a phone number at all. */
gboolean qd_evo_contact_has_numbers(EContact *contact);

/* The contact as the host reads it: a vCard of its name and its phone
 * numbers (with their types), nothing else. */
gchar *qd_evo_contact_vcard(EContact *contact);

/* The menu from the JSON that `quilldial actions --json --vcard` wrote for
 * one contact; NULL with *error set when it is not such an answer. */
QdEvoMenu *qd_evo_menu_from_json(const gchar *json, GError **error);

/* The text of an entry in a menu, e.g.
 *   "mobile  0171 5551234  (dials 01715551234)"
 *   "work fax  +49 30 9999  (a fax number)"
 * Underscores are doubled: the text is a menu label with mnemonics. */
gchar *qd_evo_entry_text(const QdEvoEntry *entry);

/* The entry of menu that a tel: link of the contact preview stands for: the
 * one whose number, reduced to its digits and "+", is the link's (the preview
 * makes its links so). NULL when none is. */
const QdEvoEntry *qd_evo_menu_entry_for_tel_uri(const QdEvoMenu *menu, const gchar *uri);

/* Asks the host (qd_evo_host_program) what the action does on each number of
 * contact, waiting at most timeout_ms; NULL with *error set when it could not
 * tell. */
QdEvoMenu *qd_evo_ask_host(EContact *contact, guint timeout_ms, GError **error);

G_END_DECLS
