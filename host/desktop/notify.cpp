#include "desktop/notify.h"

#include "common/i18n.h"

#include "common/glib_wait.h"
#include "dial/interrupt.h"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qd::host {
namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kAppName[] = "Quilldial";
const char kIcon[] = "quilldial";
const char kDesktopEntry[] = "quilldial";

// The signals that interrupt a dial stay with the calling thread: blocked
// while GDBus may start its threads (which keep the mask they start with).
// Never held through a wait: the interrupt must reach this thread then.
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
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
    sigset_t saved_;
};

using Clock = std::chrono::steady_clock;

bool isNoService(const std::string &remoteName)
{
    return remoteName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           remoteName == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

class DesktopNotifier : public Notifier {
public:
    DesktopNotifier(std::string address, unsigned timeoutMs, std::string lastNotice)
        : address_(std::move(address)), timeoutMs_(timeoutMs), lastNotice_(std::move(lastNotice))
    {
        if (address_.empty()) silence(_("no session bus"));
    }
    ~DesktopNotifier() override
    {
        ThreadDefaultContext pushed(loop_.context());
        takeReplies();
        for (Sent &sent : pending_)
            loop_.abandon(sent.call);
        if (connection_) g_object_unref(connection_);
    }

    void show(const Notice &notice) override
    {
        if (silent_) return;
        ThreadDefaultContext pushed(loop_.context());
        if (!connection_ && !connect()) return;
        takeReplies();
        if (!silent_) notify(notice);
    }

    std::string problem() const override { return problem_; }

private:
    enum class Method {
        GetCapabilities,
        Notify
    };
    // A call sent and not yet answered (or not yet looked at).
    struct Sent {
        AsyncCall *call;
        Method method;
        unsigned seq;
    };

    WaitLimit limit() const { return WaitLimit{Clock::now() + std::chrono::milliseconds(timeoutMs_), {interruptFd()}}; }
    std::string late() const { return format(_("the notification service did not answer within %u ms"), timeoutMs_); }
    void trouble(const std::string &why)
    {
        if (problem_.empty()) problem_ = why;
    }
    void silence(const std::string &why)
    {
        trouble(why);
        silent_ = true;
    }

    bool connect()
    {
        auto *call = new AsyncCall;
        {
            SignalsHeld held;
            g_dbus_connection_new_for_address(address_.c_str(),
                                              static_cast<GDBusConnectionFlags>(
                                                  G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                              nullptr, call->cancellable, AsyncCall::ready, call);
        }
        WaitEnd end = WaitEnd::Done;
        GAsyncResult *result = loop_.wait(call, limit(), &end);
        // A bus that does not let us connect silences the notifier for the
        // run: each later notice would pay the bound again.
        if (!result) {
            silence(end == WaitEnd::Stopped ? std::string(_("interrupted while connecting to the session bus"))
                                            : format(_("the session bus did not answer within %u ms"), timeoutMs_));
            return false;
        }
        GError *error = nullptr;
        connection_ = g_dbus_connection_new_for_address_finish(result, &error);
        g_object_unref(result);
        if (!connection_) {
            silence(format(_("cannot connect to the session bus: %s"), error ? error->message : _("unknown error")));
            if (error) g_error_free(error);
            return false;
        }
        const gchar *guid = g_dbus_connection_get_guid(connection_);
        bus_ = guid ? guid : "";
        send(Method::GetCapabilities, nullptr);
        return true;
    }

    // Sends a call of the service and waits for its answer within the bound,
    // unless the service was late before: then it only goes out.
    void send(Method method, GVariant *parameters)
    {
        GDBusMessage *message = g_dbus_message_new_method_call(kService, kPath, kService,
                                                               method == Method::Notify ? "Notify" : "GetCapabilities");
        if (parameters) g_dbus_message_set_body(message, parameters);
        auto *call = new AsyncCall;
        // No timeout of GDBus's own: a late answer is still taken when it comes.
        g_dbus_connection_send_message_with_reply(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                                  call->cancellable, AsyncCall::ready, call);
        g_object_unref(message);
        pending_.push_back({call, method, ++sent_});
        if (method == Method::Notify) ++notices_;
        WaitEnd end = late_ ? WaitEnd::TimedOut : loop_.run([call] { return call->result != nullptr; }, limit());
        if (end == WaitEnd::Done) {
            takeReplies();
            return;
        }
        if (end == WaitEnd::TimedOut && !late_) {
            late_ = true;
            trouble(late());
        }
        flush();
    }

    // Waits, within the bound and whatever the interrupt, until what was
    // sent has been written to the bus.
    void flush()
    {
        auto *call = new AsyncCall;
        g_dbus_connection_flush(connection_, call->cancellable, AsyncCall::ready, call);
        GAsyncResult *result = loop_.wait(call, {Clock::now() + std::chrono::milliseconds(timeoutMs_), {}});
        if (result) {
            g_dbus_connection_flush_finish(connection_, result, nullptr);
            g_object_unref(result);
        }
    }

    // Takes the answers that have come, in the order sent.
    void takeReplies()
    {
        loop_.poll();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (!it->call->result) {
                ++it;
                continue;
            }
            answered(*it);
            delete it->call;
            it = pending_.erase(it);
        }
    }

    void answered(const Sent &sent)
    {
        GError *error = nullptr;
        GDBusMessage *reply = g_dbus_connection_send_message_with_reply_finish(connection_, sent.call->result, &error);
        if (reply && g_dbus_message_to_gerror(reply, &error)) {
            g_object_unref(reply);
            reply = nullptr;
        }
        if (!reply) {
            silence(describe(error));
            if (error) g_error_free(error);
            return;
        }
        GVariant *body = g_dbus_message_get_body(reply);
        const gchar *sender = g_dbus_message_get_sender(reply);
        if (sent.method == Method::GetCapabilities) {
            service_ = sender ? sender : "";
            if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
                GVariantIter *iter = nullptr;
                const char *cap = nullptr;
                g_variant_get(body, "(as)", &iter);
                while (g_variant_iter_next(iter, "&s", &cap))
                    if (std::string(cap) == "body-markup") markup_ = true;
                g_variant_iter_free(iter);
            }
            // The last dial's notification is replaced only when this very
            // service showed it, and only by the first notice sent.
            std::optional<LastNotice> last = readLastNotice(lastNotice_);
            if (notices_ == 0 && last && last->bus == bus_ && last->service == service_) {
                id_ = last->id;
                stored_ = *last;
            }
        } else if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")) && sent.seq > idSeq_) {
            g_variant_get(body, "(u)", &id_);
            idSeq_ = sent.seq;
            keep(sender ? sender : "");
        }
        g_object_unref(reply);
    }

    // Keeps the latest id for the next run, when it is new.
    void keep(const std::string &sender)
    {
        LastNotice now{bus_, sender, id_};
        if (now.id == 0 || (now.bus == stored_.bus && now.service == stored_.service && now.id == stored_.id)) return;
        std::string error;
        if (writeLastNotice(lastNotice_, now, &error)) stored_ = now;
    }

    static std::string describe(GError *error)
    {
        if (!error) return _("the notification service failed");
        gchar *remote = g_dbus_error_get_remote_error(error);
        std::string name = remote ? remote : "";
        g_free(remote);
        if (isNoService(name)) return _("no notification service on the session bus");
        g_dbus_error_strip_remote_error(error);
        return format(_("the notification service failed: %s"), error->message);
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
        send(Method::Notify, g_variant_new("(susssasa{sv}i)", kAppName, id_, kIcon, n.summary.c_str(), body.c_str(),
                                           &actions, &hints, -1));
    }

    std::string address_;
    unsigned timeoutMs_;
    std::string lastNotice_;
    CallLoop loop_;
    GDBusConnection *connection_ = nullptr;
    std::string bus_, service_;
    std::vector<Sent> pending_;
    unsigned sent_ = 0, notices_ = 0;
    guint32 id_ = 0;      // the notification to replace
    unsigned idSeq_ = 0;  // of the call that gave it
    LastNotice stored_;   // what the file holds, as far as known
    bool markup_ = false;
    bool late_ = false;    // a call was not answered in time
    bool silent_ = false;  // no bus, no service, or the service failed
    std::string problem_;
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

std::unique_ptr<Notifier> makeDesktopNotifier(const std::string &address, unsigned timeoutMs,
                                              const std::string &lastNotice)
{
    return std::make_unique<DesktopNotifier>(address, timeoutMs, lastNotice);
}

}  // namespace qd::host
