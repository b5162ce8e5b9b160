// One dial at a time for each user: an flock on a file of the user's own,
// held for the whole dial and given back by the kernel however its holder
// ends, so a killed dial never blocks the next.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qd::host {

// The places of a user's dial lock, in the order a dial takes them:
// dial.lock in $XDG_STATE_HOME/quilldial (by default ~/.local/state/quilldial,
// made private; a symbolic link there is never followed), and
// $XDG_RUNTIME_DIR/quilldial-dial.lock when XDG_RUNTIME_DIR names a folder.
// A dial holds the lock in every place it can open, so two dials of one user
// exclude each other whenever they share a place, even when one of them cannot
// use the other (no XDG_RUNTIME_DIR in a cron job, an unwritable one).
// simulated: the lock of dials on a simulated phone, which is not the
// user's phone: its files are simulated-dial.lock and
// quilldial-simulated-dial.lock, and such dials wait only for each other.
struct DialLockPlaces {
    std::vector<std::string> paths;
    std::vector<std::string> problems;  // why a place is not among them
};
DialLockPlaces dialLockPlaces(bool simulated = false);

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

    // Takes the lock at each of paths that can be opened, in their order. When
    // another holds one, calls waiting() once and waits for it, all of them
    // within wait, checking stop() as it goes. Failed (with *error naming
    // each path's reason) when none can be opened, or one cannot be locked.
    Result take(const std::vector<std::string> &paths, std::chrono::milliseconds wait,
                const std::function<void()> &waiting, const std::function<bool()> &stop, std::string *error);
    Result take(const std::string &path, std::chrono::milliseconds wait, const std::function<void()> &waiting,
                const std::function<bool()> &stop, std::string *error)
    {
        return take(std::vector<std::string>{path}, wait, waiting, stop, error);
    }
    // The user's lock in its places (dialLockPlaces(simulated)); Failed, with
    // *error saying why, when no place can be used.
    Result take(bool simulated, std::chrono::milliseconds wait, const std::function<void()> &waiting,
                const std::function<bool()> &stop, std::string *error);
    void release();

private:
    std::vector<int> fds_;
};

}  // namespace qd::host
