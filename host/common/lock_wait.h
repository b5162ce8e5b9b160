// Waiting for an flock that another process may hold: the dial lock and the
// per-user settings' lock poll it the same way, with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <cerrno>
#include <sys/file.h>

namespace qd::host {

enum class LockWait {
    Taken,
    Failed,    // flock failed otherwise; errno says why
    TimedOut,  // another held it until the deadline (zero: tried once)
    Stopped,   // stop() asked to give up
};

// Tries flock(fd, operation | LOCK_NB) every poll until it is taken or wait
// has passed. waiting, when given, is called once at the first refusal; stop,
// when given, is asked after each refusal.
inline LockWait waitForLock(int fd, int operation, std::chrono::milliseconds wait, std::chrono::milliseconds poll,
                            const std::function<void()> &waiting = {}, const std::function<bool()> &stop = {})
{
    const auto until = std::chrono::steady_clock::now() + wait;
    bool told = false;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return LockWait::Taken;
        if (errno != EWOULDBLOCK && errno != EINTR) return LockWait::Failed;
        if (!told && waiting) waiting();
        told = true;
        if (stop && stop()) return LockWait::Stopped;
        if (std::chrono::steady_clock::now() >= until) return LockWait::TimedOut;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace qd::host
