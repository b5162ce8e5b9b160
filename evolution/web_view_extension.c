/* The contact preview's context menu: on a tel: link, the action for that
 * number; elsewhere in the preview, "Dial with Quilldial" with every number
 * of the contact, so that the numbers the preview shows without a link (those
 * stored nationally, faxes) can be dialled from it too. */
#include "extensions.h"

#include "menu_ui.h"

#include <e-util/e-util.h>

/* A placeholder in the context menu EWebView defines; items added here appear inside that menu. */
#define CONTEXT_SLOT "/context/custom-actions-1"

/* Each web view has its own items and cached answer, separate from those of the contact list's
   pop-up. */
typedef struct {
    EExtension parent;
    QdEvoUi ui;
    QdEvoCache cache;
} QdEvoWebViewExtension;

typedef struct {
    EExtensionClass parent_class;
} QdEvoWebViewExtensionClass;

G_DEFINE_DYNAMIC_TYPE(QdEvoWebViewExtension, qd_evo_web_view_extension, E_TYPE_EXTENSION)

#define QD_EVO_WEB_VIEW_EXTENSION(obj) ((QdEvoWebViewExtension *)(obj))

/* Whether the web view is the contact preview (its class is private to the
 * address book: known by its name). */
static gboolean is_contact_preview(EWebView *web_view)
{
    /* 0 as long as the address book has not registered its class; no web view can be the preview
       then, and the test below stops there. */
    GType preview = g_type_from_name("EABContactDisplay");

    return preview && g_type_is_a(G_OBJECT_TYPE(web_view), preview) &&
           g_object_class_find_property(G_OBJECT_GET_CLASS(web_view), "contact");
}

/* Chooses between one item for the clicked link and the submenu of all numbers, and rebuilds only
   when the link or the contact's vCard changed. */
static void update_actions(EWebView *web_view, QdEvoWebViewExtension *self)
{
    GtkUIManager *manager = e_web_view_get_ui_manager(web_view);
    EContact *contact = NULL;
    g_autofree gchar *key = NULL;
    const QdEvoMenu *menu;
    const QdEvoEntry *entry;
    const gchar *uri = e_web_view_get_selected_uri(web_view);
    const gchar *why = NULL;

    if (!manager) return;
    if (!self->ui.manager) qd_evo_ui_init(&self->ui, manager, "quilldial-contact-preview");
    g_object_get(web_view, "contact", &contact, NULL);
    if (qd_evo_contact_has_numbers(contact)) {
        g_autofree gchar *vcard = qd_evo_contact_vcard(contact);

        /* The link is part of the key because it decides which items appear. For a vCard V, a
           click on tel:+4930123 gives "tel:+4930123", a newline and V; a click beside it gives
           just the newline and V, so the items are made again. The cache compares V alone, so the
           host is not asked twice. */
        key = g_strconcat(uri ? uri : "", "\n", vcard, NULL);
    }
    if (qd_evo_ui_shows(&self->ui, key)) {
        g_clear_object(&contact);
        return;
    }
    if (key) {
        menu = qd_evo_cache_menu(&self->cache, contact, &why);
        /* The entry points into the cached menu, which stays unchanged while the item is added.
           Any link matching no number, such as a mail address, falls through to the full submenu. */
        entry = qd_evo_menu_entry_for_tel_uri(menu, uri);
        g_debug("preview pop-up: %s", entry ? "the link's number" : "every number");
        if (entry)
            qd_evo_ui_add_item(&self->ui, CONTEXT_SLOT, menu, entry, GTK_WIDGET(web_view));
        else
            qd_evo_ui_add_menu(&self->ui, CONTEXT_SLOT, menu, why, GTK_WIDGET(web_view));
        /* Forgetting the key makes the next update with numbers rebuild the items and ask the host
           again. */
        if (!menu) g_clear_pointer(&self->ui.shown, g_free);
        gtk_ui_manager_ensure_update(manager);
    }
    g_clear_object(&contact);
}

static void qd_evo_web_view_extension_constructed(GObject *object)
{
    QdEvoWebViewExtension *self = QD_EVO_WEB_VIEW_EXTENSION(object);
    EWebView *web_view = E_WEB_VIEW(e_extension_get_extensible(E_EXTENSION(self)));

    G_OBJECT_CLASS(qd_evo_web_view_extension_parent_class)->constructed(object);

    /* Other web views get no handler, so their ui and cache stay empty for their whole life. */
    if (!is_contact_preview(web_view)) return;
    g_signal_connect_object(web_view, "update-actions", G_CALLBACK(update_actions), self, G_CONNECT_AFTER);
}

/* Releases the items before chaining up; repeated calls find the manager already NULL and the
   cache empty. */
static void qd_evo_web_view_extension_dispose(GObject *object)
{
    QdEvoWebViewExtension *self = QD_EVO_WEB_VIEW_EXTENSION(object);

    qd_evo_ui_fini(&self->ui);
    qd_evo_cache_clear(&self->cache);
    G_OBJECT_CLASS(qd_evo_web_view_extension_parent_class)->dispose(object);
}

static void qd_evo_web_view_extension_class_init(QdEvoWebViewExtensionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);

    object_class->constructed = qd_evo_web_view_extension_constructed;
    object_class->dispose = qd_evo_web_view_extension_dispose;
    /* Matches every EWebView, because the preview's own class may not exist yet when this runs;
       constructed does the narrowing. */
    E_EXTENSION_CLASS(klass)->extensible_type = E_TYPE_WEB_VIEW;
}

static void qd_evo_web_view_extension_class_finalize(QdEvoWebViewExtensionClass *klass) {}

/* Nothing to set: the zero-filled instance already means "no manager, no cached answer". */
static void qd_evo_web_view_extension_init(QdEvoWebViewExtension *self) {}

/* Has to run before Evolution looks for extensions of web views, as the type does not exist until
   then. */
void qd_evo_web_view_extension_register(GTypeModule *module) { qd_evo_web_view_extension_register_type(module); }

GType qd_evo_web_view_extension_type(void) { return qd_evo_web_view_extension_type_id; }
