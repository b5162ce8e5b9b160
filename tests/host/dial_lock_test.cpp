#include "dial/dial_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qd::host::DialLock;

namespace {

class DialLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        path_ = (work_ / "dial.lock").string();
    }
    void TearDown() override { fs::remove_all(work_); }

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
    EXPECT_EQ(take(second, 100ms, &waited), DialLock::Result::TimedOut);
    EXPECT_EQ(waited, 1);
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
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    DialLock mine;
    int waited = 0;
    EXPECT_EQ(take(mine, 0ms, &waited), DialLock::Result::TimedOut);
    kill(child, SIGKILL);
    int status;
    waitpid(child, &status, 0);
    waited = 0;
    EXPECT_EQ(take(mine, 0ms, &waited), DialLock::Result::Taken);
    EXPECT_EQ(waited, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(DialLockTest, LivesInTheRuntimeDirElseAPrivateStateDir)
{
    setenv("XDG_RUNTIME_DIR", work_.c_str(), 1);
    EXPECT_EQ(qd::host::dialLockPath(), (work_ / "quilldial-dial.lock").string());
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_STATE_HOME", (work_ / "state").c_str(), 1);
    EXPECT_EQ(qd::host::dialLockPath(), (work_ / "state" / "quilldial" / "dial.lock").string());
    struct stat st {};
    ASSERT_EQ(stat((work_ / "state" / "quilldial").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
