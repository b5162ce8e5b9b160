/*
 * Turns a contact into the list of its numbers with what the host program would do for each, and
 * words those numbers for a menu. qd_evo_ask_host is the whole path: the contact is cut down to a
 * small vCard, the host reads it on standard input, and its JSON answer is parsed into a
 * QdEvoMenu. The menu owns its entries and they own their strings, so an entry found by
 * qd_evo_menu_entry_for_tel_uri is valid only while its menu lives. A malformed answer gives an
 * error and no partial menu.
 */
#include "menu_model.h"

#include "host_call.h"

#include <glib/gi18n-lib.h>
#include <json-glib/json-glib.h>
#include <string.h>

/* Also used on an entry that is only partly filled: g_free accepts the members that are still
   NULL. */
static void entry_free(gpointer data)
{
    QdEvoEntry *entry = data;

    g_free(entry->number);
    g_free(entry->label);
    g_free(entry->label_text);
    g_free(entry->dials);
    g_free(entry->reason);
    g_free(entry->notes);
    g_free(entry);
}

void qd_evo_menu_free(QdEvoMenu *menu)
{
    if (!menu) return;
    g_free(menu->title);
    g_free(menu->name);
    /* Dropping the last reference runs entry_free on each entry. Unlike g_free, the unref does not
       accept NULL. */
    if (menu->entries) g_ptr_array_unref(menu->entries);
    g_free(menu);
}

gboolean qd_evo_contact_has_numbers(EContact *contact)
{
    GList *tels;
    gboolean any;

    if (!contact) return FALSE;
    tels = e_contact_get_attributes(contact, E_CONTACT_TEL);
    any = tels != NULL;
    /* The list holds copies of the attributes, so both the list and its contents are freed here. */
    g_list_free_full(tels, (GDestroyNotify)e_vcard_attribute_free);
    return any;
}

/* Copies only the names, the organisation and the telephone numbers into a new vCard, so photos,
   notes and addresses are not sent to the host. The contact itself stays unchanged. */
gchar *qd_evo_contact_vcard(EContact *contact)
{
    EVCard *out = e_vcard_new();
    const gchar *kept[] = {EVC_FN, EVC_N, EVC_ORG, EVC_TEL};
    GList *link;
    gchar *text;

    for (link = e_vcard_get_attributes(E_VCARD(contact)); link; link = link->next) {
        EVCardAttribute *attr = link->data;
        const gchar *name = e_vcard_attribute_get_name(attr);
        guint i;

        for (i = 0; i < G_N_ELEMENTS(kept); i++) {
            /* vCard property names are case-insensitive, so "tel" is kept as well as "TEL". */
            if (name && g_ascii_strcasecmp(name, kept[i]) == 0) {
                /* The new vCard takes ownership of what is appended, while the original attribute
                   still belongs to the contact; hence the copy. */
                e_vcard_append_attribute(out, e_vcard_attribute_copy(attr));
                break;
            }
        }
    }
    text = e_vcard_to_string(out, EVC_FORMAT_VCARD_30);
    g_object_unref(out);
    return text;
}

/* A missing member, a null and a value of another type all give NULL, so callers treat them alike.
   The result is a copy that outlives the parser. */
static gchar *member_string(JsonObject *object, const gchar *name)
{
    JsonNode *node = json_object_get_member(object, name);

    if (!node || json_node_get_value_type(node) != G_TYPE_STRING) return NULL;
    return g_strdup(json_node_get_string(node));
}

/* Only a JSON true counts; a missing member, 1 or "true" gives FALSE. */
static gboolean member_true(JsonObject *object, const gchar *name)
{
    JsonNode *node = json_object_get_member(object, name);

    return node && json_node_get_value_type(node) == G_TYPE_BOOLEAN && json_node_get_boolean(node);
}

/* Joins the strings of a list with newlines and skips items of other types: ["a", 5, "b"] gives
   "a" and "b" on two lines. A list without any text gives NULL, like a missing one. */
static gchar *member_lines(JsonObject *object, const gchar *name)
{
    JsonNode *node = json_object_get_member(object, name);
    GString *text;
    JsonArray *array;
    guint i;

    if (!node || !JSON_NODE_HOLDS_ARRAY(node)) return NULL;
    array = json_node_get_array(node);
    text = g_string_new(NULL);
    for (i = 0; i < json_array_get_length(array); i++) {
        JsonNode *item = json_array_get_element(array, i);

        if (json_node_get_value_type(item) != G_TYPE_STRING) continue;
        if (text->len) g_string_append_c(text, '\n');
        g_string_append(text, json_node_get_string(item));
    }
    if (!text->len) {
        g_string_free(text, TRUE);
        return NULL;
    }
    return g_string_free(text, FALSE);
}

/* The caller gets a new error and passes it to g_propagate_error, which takes it over. */
static GError *not_an_answer(const gchar *why)
{
    return g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "quilldial gave no answer the module reads: %s", why);
}

/* One number of the answer; NULL with *error set when it has none. */
static QdEvoEntry *entry_from_json(JsonObject *action, GError **error)
{
    QdEvoEntry *entry = g_new0(QdEvoEntry, 1);

    entry->number = member_string(action, "number");
    entry->label = member_string(action, "label");
    entry->label_text = member_string(action, "label_text");
    entry->dials = member_string(action, "dials");
    entry->reason = member_string(action, "reason");
    entry->notes = member_lines(action, "notes");
    entry->offered = member_true(action, "offered");
    entry->is_default = member_true(action, "default");
    /* The number is the one member an entry cannot do without; the menu text and the search by
       link both read it unchecked. */
    if (!entry->number) {
        entry_free(entry);
        g_propagate_error(error, not_an_answer("an action without its number"));
        return NULL;
    }
    /* Offered with nothing to dial would dial nothing: not offered. */
    if (entry->offered && !entry->dials) {
        entry->offered = FALSE;
        /* A reason given by the host is kept. */
        if (!entry->reason) entry->reason = g_strdup(_("nothing to dial"));
    }
    return entry;
}

/* Tests the kind of each node before reading it, because the typed getters of json-glib expect the
   right kind. On an early return the parser and the half-built menu are freed automatically. */
QdEvoMenu *qd_evo_menu_from_json(const gchar *json, GError **error)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(QdEvoMenu) menu = NULL;
    JsonNode *root;
    JsonObject *contact;
    JsonArray *contacts, *actions;
    guint i;

    if (!json_parser_load_from_data(parser, json, -1, error)) return NULL;
    root = json_parser_get_root(parser);
    /* The order matters: the member is looked up only once the root is known to be an object that
       has it. */
    if (!root || !JSON_NODE_HOLDS_OBJECT(root) || !json_object_has_member(json_node_get_object(root), "contacts") ||
        !JSON_NODE_HOLDS_ARRAY(json_object_get_member(json_node_get_object(root), "contacts"))) {
        g_propagate_error(error, not_an_answer("no \"contacts\" list"));
        return NULL;
    }
    contacts = json_object_get_array_member(json_node_get_object(root), "contacts");
    /* qd_evo_ask_host sends a single vCard, so any other count cannot be matched to the contact. */
    if (json_array_get_length(contacts) != 1 || !JSON_NODE_HOLDS_OBJECT(json_array_get_element(contacts, 0))) {
        g_propagate_error(error, not_an_answer("not one contact"));
        return NULL;
    }
    contact = json_array_get_object_element(contacts, 0);
    if (!json_object_has_member(contact, "actions") ||
        !JSON_NODE_HOLDS_ARRAY(json_object_get_member(contact, "actions"))) {
        g_propagate_error(error, not_an_answer("no \"actions\" list"));
        return NULL;
    }
    actions = json_object_get_array_member(contact, "actions");

    menu = g_new0(QdEvoMenu, 1);
    menu->name = member_string(contact, "name");
    menu->entries = g_ptr_array_new_with_free_func(entry_free);
    /* Numbers A, B, C with B marked as default end up as B, A, C. If two are marked, the later one
       comes first. */
    for (i = 0; i < json_array_get_length(actions); i++) {
        JsonNode *node = json_array_get_element(actions, i);
        JsonObject *action;
        QdEvoEntry *entry;

        if (!JSON_NODE_HOLDS_OBJECT(node)) {
            g_propagate_error(error, not_an_answer("an action that is not an object"));
            return NULL;
        }
        action = json_node_get_object(node);
        entry = entry_from_json(action, error);
        if (!entry) return NULL;
        /* The menu's title comes from the first action that has one. */
        if (!menu->title) menu->title = member_string(action, "title");
        /* The preferred number first, the others as stored. */
        if (entry->is_default)
            g_ptr_array_insert(menu->entries, 0, entry);
        else
            g_ptr_array_add(menu->entries, entry);
    }
    return g_steal_pointer(&menu);
}

/* In a GTK menu label a single underscore marks the shortcut key, and a doubled one shows as
   itself: "a_b" becomes "a__b". Going byte by byte is fine in UTF-8, where no multi-byte character
   contains that byte. */
static void append_escaped(GString *out, const gchar *text)
{
    for (; text && *text; text++) {
        if (*text == '_') g_string_append_c(out, '_');
        g_string_append_c(out, *text);
    }
}

/* With label_text "Work", number "030 1" and dials "+49301" the untranslated result is "Work  030
   1  (dials +49301)". An empty label_text falls back to label; without either, the text starts
   with the number. */
gchar *qd_evo_entry_text(const QdEvoEntry *entry)
{
    GString *out = g_string_new(NULL);
    const gchar *label = entry->label_text && *entry->label_text ? entry->label_text : entry->label;

    if (label && *label) {
        append_escaped(out, label);
        g_string_append(out, "  ");
    }
    append_escaped(out, entry->number);
    g_string_append(out, "  (");
    if (entry->offered) {
        g_autofree gchar *dials = g_strdup_printf(_("dials %s"), entry->dials);

        append_escaped(out, dials);
    } else {
        /* TRANSLATORS: Evolution's menu, beside a number the host gave no reason for not dialling. */
        append_escaped(out, entry->reason ? entry->reason : _("not offered"));
    }
    g_string_append_c(out, ')');
    return g_string_free(out, FALSE);
}

/* Digits and "+" only, as the preview's links hold a number. */
static gchar *reduced(const gchar *text)
{
    GString *out = g_string_new(NULL);

    for (; text && *text; text++) {
        if (g_ascii_isdigit(*text) || *text == '+') g_string_append_c(out, *text);
    }
    return g_string_free(out, FALSE);
}

/* Compares digits and "+" only, against the number as stored and not against what would be
   dialled. "tel:+49-30-12;ext=5" is cut at the semicolon and reduced to "+493012", which matches
   an entry stored as "+49 30 12". Of equal numbers the first entry wins, so a default one is
   preferred. */
const QdEvoEntry *qd_evo_menu_entry_for_tel_uri(const QdEvoMenu *menu, const gchar *uri)
{
    g_autofree gchar *number = NULL;
    g_autofree gchar *wanted = NULL;
    const gchar *end;
    guint i;

    if (!menu || !uri || g_ascii_strncasecmp(uri, "tel:", 4) != 0) return NULL;
    uri += 4;
    end = strchr(uri, ';');
    /* Without a semicolon end is NULL and the rest of the string is read. A bad escape gives NULL,
       which reduced turns into an empty string. */
    number = g_uri_unescape_segment(uri, end, NULL);
    wanted = reduced(number);
    /* An empty string would otherwise match an entry whose number has no digits. */
    if (!*wanted) return NULL;
    for (i = 0; i < menu->entries->len; i++) {
        const QdEvoEntry *entry = g_ptr_array_index(menu->entries, i);
        g_autofree gchar *have = reduced(entry->number);

        if (g_strcmp0(have, wanted) == 0) return entry;
    }
    return NULL;
}

/* Blocks the calling thread while the host runs. The caller frees the menu with qd_evo_menu_free. */
QdEvoMenu *qd_evo_ask_host(EContact *contact, guint timeout_ms, GError **error)
{
    g_autofree gchar *program = qd_evo_host_program();
    g_auto(GStrv) argv = qd_evo_actions_argv(program);
    g_autofree gchar *vcard = qd_evo_contact_vcard(contact);
    g_autofree gchar *answer = qd_evo_run_sync((const gchar *const *)argv, vcard, timeout_ms, error);

    /* A failed run has already set the error, so the parser, which could set it a second time, is
       not called. */
    return answer ? qd_evo_menu_from_json(answer, error) : NULL;
}
