// One dial at a time for each user: an flock on a file of the user's own,
// held for the whole dial and given back by the kernel however its holder
// ends, so a killed dial never blocks the next.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qd::host {

// $XDG_RUNTIME_DIR/quilldial-dial.lock when XDG_RUNTIME_DIR names a
// directory, else dial.lock in $XDG_STATE_HOME/quilldial (by default
// ~/.local/state/quilldial, made private); empty when there is no such place.
std::string dialLockPath();

class DialLock {
public:
    enum class Result {
        Taken,
        TimedOut,
        Stopped,
        Failed
    };

    DialLock() = default;
    DialLock(const DialLock &) = delete;
    DialLock &operator=(const DialLock &) = delete;
    ~DialLock();

    // Takes the lock at path. When another holds it, calls waiting() once and
    // waits for it, up to wait, checking stop() as it goes. Failed (with
    // *error) when the lock file cannot be made or locked.
    Result take(const std::string &path, std::chrono::milliseconds wait, const std::function<void()> &waiting,
                const std::function<bool()> &stop, std::string *error);
    void release();

private:
    int fd_ = -1;
};

}  // namespace qd::host
