#include "dial/dial_lock.h"

#include "common/lock_wait.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::host {

std::string dialLockPath()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime && *runtime == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtime) + "/quilldial-dial.lock";
    std::string dir;
    const char *state = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    if (state && *state == '/')
        dir = std::string(state) + "/quilldial";
    else if (home && *home)
        dir = std::string(home) + "/.local/state/quilldial";
    else
        return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {};
    chmod(dir.c_str(), 0700);
    return dir + "/dial.lock";
}

DialLock::~DialLock() { release(); }

void DialLock::release()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

DialLock::Result DialLock::take(const std::string &path, std::chrono::milliseconds wait,
                                const std::function<void()> &waiting, const std::function<bool()> &stop,
                                std::string *error)
{
    release();
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        *error = "cannot open the dial lock " + path + ": " + std::strerror(errno);
        return Result::Failed;
    }
    switch (waitForLock(fd_, LOCK_EX, wait, std::chrono::milliseconds(20), waiting, stop)) {
    case LockWait::Taken: return Result::Taken;
    case LockWait::Failed: *error = "cannot lock " + path + ": " + std::strerror(errno); break;
    case LockWait::Stopped: release(); return Result::Stopped;
    case LockWait::TimedOut: release(); return Result::TimedOut;
    }
    release();
    return Result::Failed;
}

}  // namespace qd::host
