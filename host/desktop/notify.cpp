#include "desktop/notify.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace qd::host {
namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kAppName[] = "Quilldial";
const char kIcon[] = "quilldial";
const char kDesktopEntry[] = "quilldial";

// The signals that interrupt a dial stay with the calling thread: blocked
// while GDBus may start its threads (which keep the mask they start with),
// and delivered when the call is over.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// One asynchronous operation waited for on our own main context.
struct Pending {
    bool done = false;
    GAsyncResult *result = nullptr;
    ~Pending()
    {
        if (result) g_object_unref(result);
    }
};

void onDone(GObject *, GAsyncResult *result, gpointer data)
{
    auto *p = static_cast<Pending *>(data);
    p->result = G_ASYNC_RESULT(g_object_ref(result));
    p->done = true;
}

gboolean onDeadline(gpointer data)
{
    *static_cast<bool *>(data) = true;
    return G_SOURCE_REMOVE;
}

class DesktopNotifier : public Notifier {
public:
    DesktopNotifier(std::string address, unsigned timeoutMs) : address_(std::move(address)), timeoutMs_(timeoutMs)
    {
        if (address_.empty())
            silent_ = "no session bus";
        else
            context_ = g_main_context_new();
    }
    ~DesktopNotifier() override
    {
        if (connection_) g_object_unref(connection_);
        if (context_) g_main_context_unref(context_);
    }

    void show(const Notice &notice) override
    {
        if (!silent_.empty()) return;
        SignalsHeld held;
        g_main_context_push_thread_default(context_);
        if (connection_ || connect()) notify(notice);
        g_main_context_pop_thread_default(context_);
    }

    std::string silentBecause() const override { return silent_; }

private:
    // Iterates the context until p is done or timeoutMs_ has passed.
    bool wait(Pending *p)
    {
        bool late = false;
        GSource *deadline = g_timeout_source_new(timeoutMs_);
        g_source_set_callback(deadline, onDeadline, &late, nullptr);
        g_source_attach(deadline, context_);
        while (!p->done && !late)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(deadline);
        g_source_unref(deadline);
        return p->done;
    }

    bool connect()
    {
        // Abandoned, not freed, when the bus does not answer in time: the
        // set-up may still finish in a thread of GDBus and report to it.
        auto *p = new Pending;
        GCancellable *cancel = g_cancellable_new();
        g_dbus_connection_new_for_address(address_.c_str(),
                                          static_cast<GDBusConnectionFlags>(
                                              G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          nullptr, cancel, onDone, p);
        bool done = wait(p);
        if (!done) {
            g_cancellable_cancel(cancel);
            g_object_unref(cancel);
            silent_ = "the session bus did not answer within " + std::to_string(timeoutMs_) + " ms";
            return false;
        }
        g_object_unref(cancel);
        GError *error = nullptr;
        connection_ = g_dbus_connection_new_for_address_finish(p->result, &error);
        delete p;
        if (!connection_) {
            silent_ = std::string("cannot connect to the session bus: ") + (error ? error->message : "unknown error");
            if (error) g_error_free(error);
            return false;
        }
        GVariant *caps = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
        if (!caps) return false;
        GVariantIter *iter = nullptr;
        const char *cap = nullptr;
        g_variant_get(caps, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &cap))
            if (std::string(cap) == "body-markup") markup_ = true;
        g_variant_iter_free(iter);
        g_variant_unref(caps);
        return true;
    }

    // A method call of the service, bounded; null (and silent) on failure.
    GVariant *call(const char *method, GVariant *parameters, const GVariantType *replyType)
    {
        Pending p;
        GCancellable *cancel = g_cancellable_new();
        g_dbus_connection_call(connection_, kService, kPath, kService, method, parameters, replyType,
                               G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeoutMs_), cancel, onDone, &p);
        if (!wait(&p)) {
            // A cancelled call reports at once; wait for that so p is not left behind.
            g_cancellable_cancel(cancel);
            while (!p.done)
                g_main_context_iteration(context_, TRUE);
        }
        g_object_unref(cancel);
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_finish(connection_, p.result, &error);
        if (!reply) {
            bool late = error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                  g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
            silent_ = late ? "the notification service did not answer within " + std::to_string(timeoutMs_) + " ms"
                           : describe(error);
            if (error) g_error_free(error);
        }
        return reply;
    }

    static std::string describe(GError *error)
    {
        if (!error) return "the notification service failed";
        gchar *remote = g_dbus_error_get_remote_error(error);
        std::string name = remote ? remote : "";
        g_free(remote);
        if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner")
            return "no notification service on the session bus";
        g_dbus_error_strip_remote_error(error);
        return std::string("the notification service failed: ") + error->message;
    }

    void notify(const Notice &n)
    {
        std::string body = n.body;
        if (markup_) {
            gchar *escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        GVariantBuilder actions, hints;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(static_cast<guchar>(n.urgency)));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
        GVariant *parameters = g_variant_new("(susssasa{sv}i)", kAppName, id_, kIcon, n.summary.c_str(), body.c_str(),
                                             &actions, &hints, -1);
        GVariant *reply = call("Notify", parameters, G_VARIANT_TYPE("(u)"));
        if (!reply) return;
        g_variant_get(reply, "(u)", &id_);
        g_variant_unref(reply);
    }

    std::string address_;
    unsigned timeoutMs_;
    GMainContext *context_ = nullptr;
    GDBusConnection *connection_ = nullptr;
    guint32 id_ = 0;
    bool markup_ = false;
    std::string silent_;
};

}  // namespace

std::string sessionBusAddress()
{
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return address;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return {};
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    gchar *escaped = g_dbus_address_escape_value(socket.c_str());
    std::string out = std::string("unix:path=") + escaped;
    g_free(escaped);
    return out;
}

std::unique_ptr<Notifier> makeDesktopNotifier(const std::string &address, unsigned timeoutMs)
{
    return std::make_unique<DesktopNotifier>(address, timeoutMs);
}

}  // namespace qd::host
