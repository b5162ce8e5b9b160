/* The contact list's pop-up menu: "Dial with Quilldial" with the numbers of
 * the one selected contact, made again each time the contacts view updates
 * its actions (as it does before the menu opens). */
#include "extensions.h"

#include "menu_ui.h"

#include <shell/e-shell-view.h>
#include <shell/e-shell-window.h>

/* The parent must come first for GObject casts. GObject zero-fills the instance, so ui.manager is
   NULL and the cache empty until the first update. */
typedef struct {
    EExtension parent;
    QdEvoUi ui;
    QdEvoCache cache;
    gboolean contacts_view;
} QdEvoShellViewExtension;

typedef struct {
    EExtensionClass parent_class;
} QdEvoShellViewExtensionClass;

G_DEFINE_DYNAMIC_TYPE(QdEvoShellViewExtension, qd_evo_shell_view_extension, E_TYPE_EXTENSION)

#define QD_EVO_SHELL_VIEW_EXTENSION(obj) ((QdEvoShellViewExtension *)(obj))

static EShellView *shell_view_of(QdEvoShellViewExtension *self)
{
    return E_SHELL_VIEW(e_extension_get_extensible(E_EXTENSION(self)));
}

/* The one selected contact, as the contacts view shows it in its preview. */
static EContact *selected_contact(EShellView *shell_view)
{
    EShellContent *content = e_shell_view_get_shell_content(shell_view);
    EContact *contact = NULL;

    /* Reading a property the class lacks would log a warning, hence the lookup first. A contact
       returned is a new reference, which the caller releases. */
    if (!content || !g_object_class_find_property(G_OBJECT_GET_CLASS(content), "preview-contact")) return NULL;
    g_object_get(content, "preview-contact", &contact, NULL);
    return contact;
}

/* Uses the contact's vCard as the key for the items shown. The key stays NULL when the view is
   inactive, the pop-up is not in the manager, or no contact with numbers is selected;
   qd_evo_ui_shows then removes old items and none are added. */
static void update_actions(EShellView *shell_view, QdEvoShellViewExtension *self)
{
    GtkUIManager *manager = e_shell_window_get_ui_manager(e_shell_view_get_shell_window(shell_view));
    EContact *contact = NULL;
    g_autofree gchar *vcard = NULL;
    const QdEvoMenu *menu;
    const gchar *why = NULL;

    if (!self->ui.manager) qd_evo_ui_init(&self->ui, manager, "quilldial-contact-popup");
    if (e_shell_view_is_active(shell_view) && gtk_ui_manager_get_widget(manager, "/contact-popup"))
        contact = selected_contact(shell_view);
    /* The vCard holds just name and phone numbers, so a change to, say, a postal address does not
       rebuild the menu. */
    if (qd_evo_contact_has_numbers(contact)) vcard = qd_evo_contact_vcard(contact);
    /* Made again only when the contact or its numbers changed. */
    if (qd_evo_ui_shows(&self->ui, vcard)) {
        g_clear_object(&contact);
        return;
    }
    g_debug("contact pop-up: %s", vcard ? "made for the selected contact" : "no single contact with a number");
    if (vcard) {
        /* Often answered without the host: after leaving and re-entering the view, the items are
           gone but the cache still fits the same contact. */
        menu = qd_evo_cache_menu(&self->cache, contact, &why);
        qd_evo_ui_add_menu(&self->ui, "/contact-popup", menu, why,
                           GTK_WIDGET(e_shell_view_get_shell_content(shell_view)));
        /* A failure is asked again at the next update. */
        if (!menu) g_clear_pointer(&self->ui.shown, g_free);
        /* Builds the widgets now, not in a later idle callback, so the menu about to open has
           them. */
        gtk_ui_manager_ensure_update(manager);
    }
    g_clear_object(&contact);
}

/* The UI manager belongs to the window, which other views share, so the items go when this view is
   left. The cache is kept for the return. */
static void toggled(EShellView *shell_view, QdEvoShellViewExtension *self)
{
    if (!e_shell_view_is_active(shell_view)) qd_evo_ui_clear(&self->ui);
}

static void qd_evo_shell_view_extension_constructed(GObject *object)
{
    QdEvoShellViewExtension *self = QD_EVO_SHELL_VIEW_EXTENSION(object);
    EShellView *shell_view;

    G_OBJECT_CLASS(qd_evo_shell_view_extension_parent_class)->constructed(object);

    shell_view = shell_view_of(self);
    /* The contacts view only. */
    self->contacts_view = g_strcmp0(e_shell_view_get_name(shell_view), "addressbook") == 0;
    g_debug("shell view \"%s\"%s", e_shell_view_get_name(shell_view), self->contacts_view ? ": extended" : "");
    if (!self->contacts_view) return;
    /* Connecting through self drops the handler when the extension is finalised. Running after the
       default handler lets the view bring its own actions up to date first. */
    g_signal_connect_object(shell_view, "update-actions", G_CALLBACK(update_actions), self, G_CONNECT_AFTER);
    g_signal_connect_object(shell_view, "toggled", G_CALLBACK(toggled), self, G_CONNECT_AFTER);
}

/* Dispose can run more than once, and also for views that were never extended; both calls below
   accept that. */
static void qd_evo_shell_view_extension_dispose(GObject *object)
{
    QdEvoShellViewExtension *self = QD_EVO_SHELL_VIEW_EXTENSION(object);

    qd_evo_ui_fini(&self->ui);
    qd_evo_cache_clear(&self->cache);
    G_OBJECT_CLASS(qd_evo_shell_view_extension_parent_class)->dispose(object);
}

static void qd_evo_shell_view_extension_class_init(QdEvoShellViewExtensionClass *klass)
{
    GObjectClass *object_class = G_OBJECT_CLASS(klass);

    object_class->constructed = qd_evo_shell_view_extension_constructed;
    object_class->dispose = qd_evo_shell_view_extension_dispose;
    /* Evolution creates one extension instance for each object of this type, so views other than
       contacts get one too and are turned away in constructed. */
    E_EXTENSION_CLASS(klass)->extensible_type = E_TYPE_SHELL_VIEW;
}

/* Empty, but G_DEFINE_DYNAMIC_TYPE requires it. */
static void qd_evo_shell_view_extension_class_finalize(QdEvoShellViewExtensionClass *klass) {}

static void qd_evo_shell_view_extension_init(QdEvoShellViewExtension *self) {}

/* Public wrapper, since the register function the macro generates is static. */
void qd_evo_shell_view_extension_register(GTypeModule *module) { qd_evo_shell_view_extension_register_type(module); }

/* 0 until the type has been registered. */
GType qd_evo_shell_view_extension_type(void) { return qd_evo_shell_view_extension_type_id; }
