// dial --selection against a real X display (Xvfb of the test's own), with
// the text selected by a client of the display (selection_owner), and with
// no display at all.
#include "run_program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using qdtest::hasLine;
using qdtest::lastLine;
using qdtest::Result;

// The Xvfb server and its display name are static and shared by the suite's cases, while the work
// folder, the environment and the owner process belong to one case. A case may call own() and then
// dial(). A second own() needs stopOwner() first, because owner_ holds one process and the ready
// file has one name.
class Selection : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Xvfb writes the display number it chose to the pipe. It keeps
        // running as it is when its last client goes (-noreset): a reset
        // between two cases closes and opens its sockets again, and a client
        // that connects then (the next case's selection owner, on a busy
        // machine) is refused.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   "640x480x24", static_cast<char *>(nullptr));
            // _exit leaves the forked copy without running the test program's exit handlers. When
            // Xvfb cannot be started, it also closes the last write end of the pipe, so the parent
            // reads end of file and finds number empty.
            _exit(127);
        }
        // The parent gives up its write end before reading. If it kept it, a server that ended
        // without writing would never bring end of file, and the loop below would block.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
    }
    static void TearDownTestSuite()
    {
        // server_ is still -1 when the pipe or the fork failed, and kill(-1, ...) would signal
        // every process this user may signal.
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-selection-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        // dial() starts from these variables. DISPLAY can be filled in because SetUpTestSuite has
        // run before. The pauses file lies in the work folder, where the second test takes its
        // absence to mean that nothing was dialled.
        env_ = {{"PATH", "/usr/bin:/bin"},
                {"HOME", work_.string()},
                {"LANG", "C.UTF-8"},
                {"LC_TELEPHONE", "de_DE.UTF-8"},
                {"TZ", "UTC"},
                {"DISPLAY", display_},
                {"LD_PRELOAD", QD_TEST_PAUSES},
                {"QDTEST_PAUSES_FILE", (work_ / "pauses").string()}};
        qdtest::passSanitizerOptions(env_);
    }
    void TearDown() override
    {
        stopOwner();
        fs::remove_all(work_);
    }

    // A client that owns the selection (primary or clipboard) with text.
    void own(const std::string &which, const std::string &text)
    {
        fs::path ready = work_ / "owned";
        owner_ = fork();
        ASSERT_GE(owner_, 0);
        if (owner_ == 0) {
            setenv("DISPLAY", display_.c_str(), 1);
            execl(QD_TEST_SELECTION_OWNER, QD_TEST_SELECTION_OWNER, which.c_str(), text.c_str(), ready.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < until) {
            // The polling waitpid notices an owner that gave up early, without waiting out the 20
            // seconds. It also reaps the process, so owner_ goes back to -1 and stopOwner cannot
            // signal a process number that may be in use again. The status shown is the raw wait
            // status: an exit code of 4 appears as 1024.
            if (waitpid(owner_, &status, WNOHANG) == owner_) {
                owner_ = -1;
                FAIL() << "the selection's owner ended with status " << status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(ready)) << "the selection's owner did not start";
    }
    void stopOwner()
    {
        if (owner_ <= 0) return;
        kill(owner_, SIGKILL);
        waitpid(owner_, nullptr, 0);
        owner_ = -1;
        // A second own() in the same case would otherwise find the old file and go on before its
        // own process holds the selection.
        fs::remove(work_ / "owned");
    }

    Result dial(const std::map<std::string, std::optional<std::string>> &extra = {})
    {
        std::map<std::string, std::string> env = env_;
        // A value adds or replaces a variable, and nullopt takes it out, which is not the same as
        // setting it to an empty string.
        for (const auto &[k, v] : extra) {
            if (v)
                env[k] = *v;
            else
                env.erase(k);
        }
        return qdtest::runProgram(qdtest::Run{QD_TEST_QUILLDIAL, {"--simulate", "dial", "--selection"}, env, work_});
    }

    static inline pid_t server_ = -1;
    static inline std::string display_;
    fs::path work_;
    std::map<std::string, std::string> env_;
    pid_t owner_ = -1;
};

TEST_F(Selection, DialsThePrimarySelectionElseTheClipboard)
{
    // The blanks around the text are gone in the report, and +49 becomes a leading 0 in the number
    // dialled: +49 30 1234 gives 0301234.
    own("primary", "  Tel. +49 30 1234\n");
    Result r = dial();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: dialling the primary selection: \"Tel. +49 30 1234\"")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    // The primary selection wins while it has text, so its owner must be gone before the clipboard
    // can be tried.
    stopOwner();

    own("clipboard", "tel:+49-30-5678");
    r = dial();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: dialling the clipboard: \"tel:+49-30-5678\"")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0305678") << r;
}

TEST_F(Selection, NothingSelectedTooLongOrNoDisplayIsSaidAndNothingDialled)
{
    // With owns empty no owner is started. An env entry overrides the fixture's variable for that
    // row alone, since dial() edits a copy of env_.
    struct Case {
        const char *what;
        std::string owns, text;
        std::map<std::string, std::optional<std::string>> env;
        int status;
        std::string line;
    };
    for (const Case &c : {
             Case{"nothing",
                  "",
                  "",
                  {},
                  2,
                  "quilldial: nothing to dial: neither the primary selection nor the clipboard holds text"},
             Case{"blank",
                  "primary",
                  " \n\t",
                  {},
                  2,
                  "quilldial: nothing to dial: neither the primary selection nor the clipboard holds text"},
             Case{"too long",
                  "primary",
                  std::string(300, '1'),
                  {},
                  2,
                  "quilldial: the selection is too long for a phone number (over 256 bytes)"},
             Case{"no DISPLAY",
                  "",
                  "",
                  {{"DISPLAY", std::nullopt}},
                  9,
                  "quilldial: cannot read the selection: DISPLAY is not set"},
             Case{"no such display",
                  "",
                  "",
                  {{"DISPLAY", ":9876"}},
                  9,
                  "quilldial: cannot read the selection: cannot open the display :9876"},
         }) {
        if (!c.owns.empty()) own(c.owns, c.text);
        Result r = dial(c.env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r;
        EXPECT_EQ(lastLine(r.err), c.line) << c.what << "\n" << r;
        EXPECT_FALSE(fs::exists(work_ / "pauses")) << c.what << ": something was dialled";
        stopOwner();
    }
}

}  // namespace
