// Waiting for GLib's asynchronous calls on a main context of one's own, as
// long as a limit allows: until a deadline, and only while none of the stop
// descriptors (the interrupt's, a caller's own) is readable. The desktop's
// address books and notifications both wait this way; each waiter has its
// own context, so waits in several threads do not meet.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <vector>

namespace qd::host {

struct WaitLimit {
    std::chrono::steady_clock::time_point deadline;
    // A wait ends as soon as one of these is readable (-1: none).
    std::vector<int> stopFds;
};

enum class WaitEnd {
    Done,
    TimedOut,
    Stopped,  // a stop descriptor was readable
};

// One asynchronous call: started with its cancellable, AsyncCall::ready as
// the callback and the call as its data. A call given up on frees itself
// when it reports.
struct AsyncCall {
    GCancellable *cancellable = g_cancellable_new();
    GAsyncResult *result = nullptr;
    bool abandoned = false;

    AsyncCall() = default;
    ~AsyncCall();
    AsyncCall(const AsyncCall &) = delete;
    AsyncCall &operator=(const AsyncCall &) = delete;

    static void ready(GObject *source, GAsyncResult *result, gpointer call);
};

class CallLoop {
public:
    CallLoop() : context_(g_main_context_new()) {}
    ~CallLoop() { g_main_context_unref(context_); }
    CallLoop(const CallLoop &) = delete;
    CallLoop &operator=(const CallLoop &) = delete;

    GMainContext *context() const { return context_; }

    // Runs the context until done() or until the limit ends the wait.
    WaitEnd run(const std::function<bool()> &done, const WaitLimit &limit);
    // Dispatches what is ready, without waiting.
    void poll();

    // The call's result, the caller's to unref, with the call freed. Null
    // when the limit came first (end says how): the call is then given up.
    GAsyncResult *wait(AsyncCall *call, const WaitLimit &limit, WaitEnd *end = nullptr);
    // Cancels a call; a cancelled call reports at once, and is freed then
    // (within a short grace, when given); one that does not is left to free
    // itself.
    void abandon(AsyncCall *call, bool grace = true);

private:
    GMainContext *context_;
};

// Makes a context the calling thread's default while it lives: GLib's
// asynchronous calls started meanwhile report to it.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext *context) : context_(context)
    {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext &) = delete;
    ThreadDefaultContext &operator=(const ThreadDefaultContext &) = delete;

private:
    GMainContext *context_;
};

}  // namespace qd::host
