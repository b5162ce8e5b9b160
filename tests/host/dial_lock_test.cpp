/*
 * Tests the lock by which dials take turns, using lock files in a temporary folder made for each
 * test. Contention comes from two lock objects in one process and from a forked child that is
 * killed while holding the lock. Further tests cover where the lock files live, as worked out from
 * the XDG variables, and how a dial that takes several places at once meets one that shares just
 * one of them. The variables belong to the whole process, so the test that sets them also unsets
 * them.
 */
#include "dial/dial_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qd::host::DialLock;

namespace {

class DialLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qd-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        path_ = (work_ / "dial.lock").string();
    }
    void TearDown() override { fs::remove_all(work_); }

    // Adds to *waited without resetting it, so callers zero it between takes. It also expects an
    // empty error, so a take that should end in Failed has to call the lock directly.
    DialLock::Result take(DialLock &lock, std::chrono::milliseconds wait, int *waited, bool stop = false)
    {
        std::string error;
        auto r = lock.take(
            path_, wait, [waited] { ++*waited; }, [stop] { return stop; }, &error);
        EXPECT_TRUE(error.empty()) << error;
        return r;
    }

    fs::path work_;
    std::string path_;
};

TEST_F(DialLockTest, ASecondTakerWaitsUntilTheFirstGivesItBack)
{
    DialLock first, second;
    int waited = 0;
    ASSERT_EQ(take(first, 0ms, &waited), DialLock::Result::Taken);
    EXPECT_EQ(waited, 0);
    // Both locks live in this process, so the hold must belong to the lock object. A hold owned by
    // the process, like a classic fcntl record lock, would be granted a second time.
    EXPECT_EQ(take(second, 100ms, &waited), DialLock::Result::TimedOut);
    // One call for the whole wait, not one for each retry.
    EXPECT_EQ(waited, 1);
    // The stop callback answers true from the start, so the ten seconds are not waited out.
    EXPECT_EQ(take(second, 10s, &waited, true), DialLock::Result::Stopped);
    first.release();
    waited = 0;
    EXPECT_EQ(take(second, 0ms, &waited), DialLock::Result::Taken);
    EXPECT_EQ(waited, 0);
}

TEST_F(DialLockTest, AKilledHolderNeverBlocks)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
    // inherited from the test process.
    if (child == 0) {
        DialLock held;
        std::string error;
        if (held.take(path_, 0ms, {}, {}, &error) != DialLock::Result::Taken) _exit(1);
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    // Blocks until the child reports that it holds the lock; without this the parent could take
    // the lock first.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    DialLock mine;
    int waited = 0;
    EXPECT_EQ(take(mine, 0ms, &waited), DialLock::Result::TimedOut);
    kill(child, SIGKILL);
    int status;
    // kill returns before the child is necessarily gone. Reaping it makes sure its files are
    // closed, and so the lock free, before the next take with no wait.
    waitpid(child, &status, 0);
    waited = 0;
    EXPECT_EQ(take(mine, 0ms, &waited), DialLock::Result::Taken);
    EXPECT_EQ(waited, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DialLockTest, LivesInAPrivateStateDirAndTheRuntimeDir)
{
    using Paths = std::vector<std::string>;
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    setenv("XDG_STATE_HOME", (work_ / "state").c_str(), 1);
    qd::host::DialLockPlaces places = qd::host::dialLockPlaces();
    EXPECT_EQ(places.paths, (Paths{(work_ / "state" / "quilldial" / "dial.lock").string(),
                                   (work_ / "quilldial-dial.lock").string()}));
    EXPECT_TRUE(places.problems.empty());
    // Dials on the simulated phone have a lock of their own in the same places.
    EXPECT_EQ(qd::host::dialLockPlaces(true).paths,
              (Paths{(work_ / "state" / "quilldial" / "simulated-dial.lock").string(),
                     (work_ / "quilldial-simulated-dial.lock").string()}));
    struct stat st {};
    ASSERT_EQ(stat((work_ / "state" / "quilldial").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_RUNTIME_DIR");
    places = qd::host::dialLockPlaces();
    EXPECT_EQ(places.paths, Paths{(work_ / "state" / "quilldial" / "dial.lock").string()});
    EXPECT_EQ(places.problems, Paths{"XDG_RUNTIME_DIR is not set"});

    // A link in the state folder's place is never followed, nor its target's mode changed.
    fs::remove_all(work_ / "state" / "quilldial");
    fs::create_directories(work_ / "target");
    // Set explicitly so that the umask has no say, and different from 0700, so that a mode change
    // made through the link would show below.
    fs::permissions(work_ / "target", fs::perms(0755));
    fs::create_directory_symlink(work_ / "target", work_ / "state" / "quilldial");
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    places = qd::host::dialLockPlaces();
    EXPECT_EQ(places.paths, Paths{(work_ / "quilldial-dial.lock").string()});
    EXPECT_EQ(places.problems, Paths{(work_ / "state" / "quilldial").string() +
                                     " is a symbolic link, not a folder of this user's: no dial lock there"});
    ASSERT_EQ(stat((work_ / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_STATE_HOME");
}

// Dials that see different places (one without a usable runtime folder)
// still take turns through the place they share; a place that cannot be
// opened is passed over while another can.
TEST_F(DialLockTest, DialsSharingOnePlaceTakeTurns)
{
    std::string shared = path_, runtime = (work_ / "runtime.lock").string();
    std::string unopenable = (work_ / "a-folder").string();
    fs::create_directories(unopenable);
    DialLock both, stateOnly;
    std::string error;
    ASSERT_EQ(both.take({shared, runtime}, 0ms, {}, {}, &error), DialLock::Result::Taken) << error;
    int waited = 0;
    // The folder is passed over and the wait happens at the shared place, hence TimedOut and not
    // Failed.
    EXPECT_EQ(stateOnly.take(
                  {unopenable, shared}, 50ms, [&] { ++waited; }, {}, &error),
              DialLock::Result::TimedOut);
    EXPECT_EQ(waited, 1);
    both.release();
    EXPECT_EQ(stateOnly.take({unopenable, shared}, 0ms, {}, {}, &error), DialLock::Result::Taken) << error;
    // Now the other waits, at its first place.
    EXPECT_EQ(both.take({shared, runtime}, 0ms, {}, {}, &error), DialLock::Result::TimedOut);
    stateOnly.release();

    // With no other place to fall back on, the failure to open becomes the result, and the error
    // names the path and the system's reason.
    EXPECT_EQ(both.take({unopenable}, 0ms, {}, {}, &error), DialLock::Result::Failed);
    EXPECT_EQ(error, "cannot open the dial lock " + unopenable + ": Is a directory");
}

}  // namespace
