/*
 * Runs a main context until a condition holds, the deadline passes or a stop descriptor is
 * readable, and settles who frees an asynchronous call. wait() turns the loop until ready() has
 * stored the result, then hands that reference to its caller; when the limit comes first it goes
 * through abandon(), which cancels the call. After that one side alone deletes the AsyncCall:
 * abandon() if the report came in time, else ready() when it comes late.
 */
#include "common/glib_wait.h"

#include <glib-unix.h>
#include <poll.h>

#include <algorithm>

namespace qd::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled call is given to report.
constexpr std::chrono::milliseconds kGrace{50};

gboolean setFlag(gpointer flag)
{
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}

gboolean onStopFd(gint, GIOCondition, gpointer flag) { return setFlag(flag); }

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

AsyncCall::~AsyncCall()
{
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
}

void AsyncCall::ready(GObject *, GAsyncResult *result, gpointer data)
{
    auto *call = static_cast<AsyncCall *>(data);
    if (call->abandoned) {
        delete call;
        return;
    }
    // GLib's reference lasts only for the callback; this one keeps the result until wait() or the
    // destructor deals with it.
    call->result = G_ASYNC_RESULT(g_object_ref(result));
}

WaitEnd CallLoop::run(const std::function<bool()> &done, const WaitLimit &limit)
{
    if (done()) return WaitEnd::Done;
    for (int fd : limit.stopFds)
        if (fd >= 0 && readable(fd)) return WaitEnd::Stopped;
    bool expired = false, stopped = false;
    std::vector<GSource *> sources;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit.deadline - Clock::now()).count();
    // A deadline 5 ms past gives 0 and fires at once; unclamped, -5 would turn into a timer of
    // some 49 days.
    GSource *timer = g_timeout_source_new(guint(std::clamp<long long>(left, 0, G_MAXUINT)));
    g_source_set_callback(timer, setFlag, &expired, nullptr);
    sources.push_back(timer);
    for (int fd : limit.stopFds) {
        if (fd < 0) continue;
        GSource *s = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(s, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onStopFd)), &stopped,
                              nullptr);
        sources.push_back(s);
    }
    for (GSource *s : sources)
        g_source_attach(s, context_);
    // Each turn may block, and the timer is what guarantees that it wakes by the deadline.
    while (!done() && !expired && !stopped)
        g_main_context_iteration(context_, TRUE);
    // The sources hold pointers to this frame's expired and stopped, so they must be gone before
    // it returns.
    for (GSource *s : sources) {
        g_source_destroy(s);
        g_source_unref(s);
    }
    // A result that came in the same turn as the timer or a stop still counts.
    if (done()) return WaitEnd::Done;
    return stopped ? WaitEnd::Stopped : WaitEnd::TimedOut;
}

void CallLoop::poll()
{
    while (g_main_context_iteration(context_, FALSE)) {
    }
}

GAsyncResult *CallLoop::wait(AsyncCall *call, const WaitLimit &limit, WaitEnd *end)
{
    WaitEnd how = run([call] { return call->result != nullptr; }, limit);
    if (end) *end = how;
    if (how != WaitEnd::Done) {
        abandon(call);
        return nullptr;
    }
    GAsyncResult *result = call->result;
    // Cleared so that the destructor does not drop the reference now passed to the caller.
    call->result = nullptr;
    delete call;
    return result;
}

void CallLoop::abandon(AsyncCall *call, bool grace)
{
    g_cancellable_cancel(call->cancellable);
    // The grace is not cut short by a stop: a stopped wait still tidies up.
    run([call] { return call->result != nullptr; },
        WaitLimit{Clock::now() + (grace ? kGrace : std::chrono::milliseconds::zero()), {}});
    if (call->result)
        delete call;
    else
        call->abandoned = true;
}

}  // namespace qd::host
