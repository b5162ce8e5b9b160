#include "dial/dial_lock.h"

#include "common/i18n.h"
#include "common/lock_wait.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::host {
namespace {

// The private folder of the state place, made when missing: dir itself is
// looked at with lstat and opened without following a link, and only a
// folder of this user's is used (and made private). Empty, with *problem,
// when it cannot be.
bool privateFolder(const std::string &dir, std::string *problem)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // TRANSLATORS: %1$s is a folder, %2$s why it cannot be made.
        *problem = format(_("cannot make %s: %s"), dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        // TRANSLATORS: %1$s is a folder, %2$s why it cannot be used.
        *problem = format(_("cannot use %s: %s"), dir.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // TRANSLATORS: %s is a folder's path.
        *problem = format(_("%s is a symbolic link, not a folder of this user's: no dial lock there"), dir.c_str());
        return false;
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        // TRANSLATORS: %s is a folder's path.
        *problem = format(_("%s is not a folder of this user's: no dial lock there"), dir.c_str());
        if (fd >= 0) close(fd);
        return false;
    }
    if ((st.st_mode & 0777) != 0700) fchmod(fd, 0700);
    close(fd);
    return true;
}

}  // namespace

DialLockPlaces dialLockPlaces(bool simulated)
{
    const std::string name = simulated ? "simulated-dial.lock" : "dial.lock";
    DialLockPlaces places;
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    std::string dir;
    if (state && *state == '/')
        dir = std::string(state) + "/quilldial";
    else if (home && *home)
        dir = std::string(home) + "/.local/state/quilldial";
    std::string problem;
    if (dir.empty())
        // TRANSLATORS: %1$s and %2$s are environment variables, XDG_STATE_HOME and HOME.
        places.problems.push_back(format(_("neither %s nor %s is set"), "XDG_STATE_HOME", "HOME"));
    else if (privateFolder(dir, &problem))
        places.paths.push_back(dir + "/" + name);
    else
        places.problems.push_back(problem);

    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime && *runtime == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        places.paths.push_back(std::string(runtime) + "/quilldial-" + name);
    else if (runtime && *runtime)
        // TRANSLATORS: %1$s is an environment variable, XDG_RUNTIME_DIR, %2$s its value.
        places.problems.push_back(format(_("%s (%s) names no folder"), "XDG_RUNTIME_DIR", runtime));
    else
        // TRANSLATORS: %s is an environment variable, XDG_RUNTIME_DIR.
        places.problems.push_back(format(_("%s is not set"), "XDG_RUNTIME_DIR"));
    return places;
}

DialLock::~DialLock() { release(); }

void DialLock::release()
{
    for (int fd : fds_)
        close(fd);
    fds_.clear();
}

DialLock::Result DialLock::take(const std::vector<std::string> &paths, std::chrono::milliseconds wait,
                                const std::function<void()> &waiting, const std::function<bool()> &stop,
                                std::string *error)
{
    release();
    std::vector<std::string> opened;
    std::string unopened;
    for (const std::string &path : paths) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            unopened += (unopened.empty() ? "" : "; ") +
                        // TRANSLATORS: %1$s is the lock file, %2$s why it cannot be opened.
                        format(_("cannot open the dial lock %s: %s"), path.c_str(), std::strerror(errno));
            continue;
        }
        fds_.push_back(fd);
        opened.push_back(path);
    }
    if (fds_.empty()) {
        *error = unopened.empty() ? std::string(_("no place for the dial lock")) : unopened;
        return Result::Failed;
    }
    // One deadline for them all, and one word of waiting.
    const auto until = std::chrono::steady_clock::now() + wait;
    bool told = false;
    auto waitingOnce = [&] {
        if (!told && waiting) waiting();
        told = true;
    };
    for (size_t i = 0; i < fds_.size(); ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        switch (waitForLock(fds_[i], LOCK_EX, std::max(left, std::chrono::milliseconds(0)),
                            std::chrono::milliseconds(20), waitingOnce, stop)) {
        case LockWait::Taken: continue;
        case LockWait::Failed:
            // TRANSLATORS: %1$s is a lock file, %2$s why it cannot be locked.
            *error = format(_("cannot lock %s: %s"), opened[i].c_str(), std::strerror(errno));
            break;
        case LockWait::Stopped: release(); return Result::Stopped;
        case LockWait::TimedOut: release(); return Result::TimedOut;
        }
        release();
        return Result::Failed;
    }
    return Result::Taken;
}

DialLock::Result DialLock::take(bool simulated, std::chrono::milliseconds wait, const std::function<void()> &waiting,
                                const std::function<bool()> &stop, std::string *error)
{
    DialLockPlaces places = dialLockPlaces(simulated);
    if (places.paths.empty()) {
        std::string why;
        for (const std::string &p : places.problems)
            why += (why.empty() ? "" : "; ") + p;
        // TRANSLATORS: %s is why each place of the lock cannot be used, separated by "; ".
        *error = format(_("%s; no place for the dial lock"), why.c_str());
        return Result::Failed;
    }
    Result r = take(places.paths, wait, waiting, stop, error);
    if (r == Result::Failed)
        for (const std::string &p : places.problems)
            *error += "; " + p;
    return r;
}

}  // namespace qd::host
