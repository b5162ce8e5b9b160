// The built quilldial program, without --simulate, on the emulated bus: this
// process owns the testbed and its handlers; the program runs with umockdev's
// preload (and the pause recorder) and reaches the phone through libusb.
#include "bus_test.h"
#include "dial_pauses.h"
#include "emulated_phone.h"
#include "plugin_lines.h"
#include "run_program.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace printed = qdtest::printed;

namespace fs = std::filesystem;

namespace qdmock {
namespace {

using qdtest::hasLine;
using qdtest::lastLine;
using qdtest::lines;
using qdtest::readFile;
using qdtest::Result;

const std::string kGermanLines = printed::kGermanNumberInGermany;

// Each test gets its own folder and emulated bus. run() and startProgram() both start from
// program(), which describes one child process, and the tests compare two records of it: what the
// program printed and its exit status, and what the emulated phone saw (commands, wire entries,
// opens). Devices are added before the program starts, as it looks for the phone on its own.
class LibusbHost : public BusTest {
protected:
    void SetUp() override
    {
        // An empty TMPDIR counts as unset, so both give /tmp/host. The folder's name is fixed, so
        // tests that share a TMPDIR have to run one after another.
        const char *tmp = std::getenv("TMPDIR");
        work_ = fs::path(tmp && *tmp ? tmp : "/tmp") / "host";
        fs::create_directories(work_ / "home");
        BusTest::SetUp();
    }

    void TearDown() override
    {
        // The testbed goes first, then the folder with all the program wrote, so a test must read
        // the pauses file before it ends.
        BusTest::TearDown();
        fs::remove_all(work_);
    }

    // Runs the program (as the user uid when not negative) and waits for it;
    // one that hangs is killed after a minute.
    Result run(const std::vector<std::string> &args, int uid = -1) { return qdtest::runProgram(program(args, uid)); }

    // The program as run() runs it; sleeping: its pauses are real.
    qdtest::Run program(const std::vector<std::string> &args, int uid = -1, bool sleeping = false)
    {
        // The testbed puts UMOCKDEV_DIR in this process's environment. The child gets the
        // variables listed here, so without this entry its preload would not find the testbed.
        const char *dir = std::getenv("UMOCKDEV_DIR");
        std::map<std::string, std::string> env = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (work_ / "home").string()},
            {"LC_ALL", "de_DE.UTF-8"},
            {"LANGUAGE", "C"},  // the report in English, the plug-in's title in German
            {"TMPDIR", work_.string()},
            {"UMOCKDEV_DIR", dir ? dir : ""},
            {"LD_PRELOAD", QDMOCK_CHILD_PRELOAD},
            {"QDTEST_PAUSES_FILE", (work_ / "pauses").string()},
        };
        qdtest::passSanitizerOptions(env);

        // Opening the stream creates or empties the file, so the program's standard input is at
        // its end from the start.
        const fs::path in = work_ / "stdin";
        { std::ofstream(in).flush(); }
        // The run takes a copy of env, so this change, like the sanitizer options, has to come
        // before it is built.
        if (sleeping) env["LD_PRELOAD"] = QDMOCK_CHILD_PRELOAD_SLEEPING;
        qdtest::Run run{QDMOCK_QUILLDIAL, args, env, work_};
        run.input = in;
        run.mode = 0666;
        run.uid = uid;
        return run;
    }

    // The program's TMPDIR, which also holds its home, its standard input and the recorded pauses.
    fs::path work_;
};

// The full path of a successful dial: +49 30 1234 loses its country code and gains the trunk 0, so
// the eighth and last command carries 0301234.
TEST_F(LibusbHost, DialsTheEmulatedPhone)
{
    Phone &phone = add();
    Phone &other = add(otherProduct());
    Result r = run({"dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, kGermanLines) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: found phone 0681:0022 on bus 001, address 002, port 1-2")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    EXPECT_EQ(phone.commands(), (std::vector<std::string>{"ATZ\n", "AT^SGCI=1\n", "AT^SAPD=0\n", "AT^SAPD=10\n",
                                                          "AT^SGACI?\n", "AT1^SCTP=1\n", "AT1+VLS=7\n",
                                                          "AT1D0301234\n"}));
    auto wire = describe(phone.wire());
    // Stops the test here on a shorter list, where size() - 2 would wrap round to a huge index.
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[wire.size() - 2], "release 0");
    EXPECT_EQ(wire.back(), "connect 0");
    EXPECT_EQ(phone.waitClosed(), 0);
    EXPECT_EQ(other.opens(), 0);
    // The pauses were recorded in the program, not slept.
    EXPECT_TRUE(hasLine(readFile(work_ / "pauses"), std::to_string(qdtest::kBeforeDialPause)));
}

// The pauses are real here, because recorded ones return at once and would leave hardly any time
// for the signal to arrive before the dial command.
TEST_F(LibusbHost, AnInterruptedDialGivesThePhoneBack)
{
    Phone &phone = add();
    qdtest::Started started = qdtest::startProgram(program({"dial", "+49 30 1234"}, -1, true));
    bool sent = false;
    // Up to 2000 looks, 2 ms apart, so about four seconds for the second command to be reported.
    for (int i = 0; i < 2000 && !sent; ++i) {
        sent = hasLine(readFile(started.err), "quilldial: sent \"AT^SGCI=1\\n\"");
        if (!sent) usleep(2000);
    }
    // Not an ASSERT: the program must still be signalled and waited for when the line never came.
    EXPECT_TRUE(sent);
    kill(started.pid, SIGINT);
    Result r = qdtest::waitProgram(started);
    // 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: interrupted by SIGINT before the dial command was sent: nothing was dialled")
        << r;
    EXPECT_FALSE(hasLine(r.err, "quilldial: warning: the plug-in left USB objects held (handles, objects, opens or "
                                "ports)"))
        << r;
    // The interface was released and the device closed by the plug-in's own path.
    auto wire = describe(phone.wire());
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(wire[wire.size() - 2], "release 0");
    EXPECT_TRUE(phone.claimed().empty());
    EXPECT_EQ(phone.waitClosed(), 0);
    std::vector<std::string> commands = phone.commands();
    // A whole dial sends eight commands, the dial command last.
    EXPECT_LT(commands.size(), 8u);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT1D0301234\n"), 0);
}

TEST_F(LibusbHost, ListsTheEmulatedPhoneAsTheSimulatedOneIsListed)
{
    Phone &phone = add();
    Phone &other = add(otherProduct());
    Result r = run({"phones"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out).at(0), "phone 0681:0022 on bus 001, address 002, port 1-2: this user may open it") << r;
    EXPECT_TRUE(hasLine(r.out, "      pipe 1: interrupt IN, endpoint 0x81, max packet 16, interval 8")) << r;
    Result simulated = run({"--simulate", "phones"});
    EXPECT_EQ(simulated.status, 0) << simulated;
    EXPECT_EQ(r.out, simulated.out);
    // Counted after both runs: the one open is the first run's, and the simulated run adds none.
    EXPECT_EQ(phone.opens(), 1);
    EXPECT_EQ(phone.waitClosed(), 0);
    EXPECT_TRUE(phone.wire().empty());
    EXPECT_EQ(other.opens(), 0);
}

TEST_F(LibusbHost, NoPhoneAttached)
{
    Phone &other = add(otherProduct());
    for (const char *command : {"dial", "phones"}) {
        SCOPED_TRACE(command);
        // The comparison goes through std::string so that it compares the text and not two
        // pointers.
        Result r = command == std::string("dial") ? run({"dial", "+49 30 1234"}) : run({"phones"});
        EXPECT_EQ(r.status, 4) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: no phone attached (looked for USB 0681:0022)") << r;
    }
    EXPECT_EQ(other.opens(), 0);
}

TEST_F(LibusbHost, APhoneThisUserMayNotOpen)
{
    add();
    // The node is root's alone; a root test runs the program as nobody.
    gchar *root = umockdev_testbed_get_root_dir(bus_->testbed());
    // The string is copied because the caller owns what the testbed returns and frees it next.
    const std::string testbed = root;
    g_free(root);
    // Mode 0 shuts out even the node's owner, but not root, so under root the node is 0600 and the
    // program runs as uid 65534.
    ASSERT_EQ(chmod((testbed + "/dev/bus/usb/001/002").c_str(), geteuid() == 0 ? 0600 : 0), 0);
    int uid = -1;
    if (geteuid() == 0) {
        uid = 65534;
        // That user must be able to pass through each of these folders and create files in them:
        // the mode becomes 0757.
        for (const fs::path &d : {work_, work_.parent_path(), fs::path(testbed)})
            fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec | fs::perms::others_write);
        // umockdev's preload gives up on the program when it cannot reach the handler.
        fs::permissions(testbed + "/ioctl/dev/bus/usb/001/002", fs::perms::all);
    }

    Result r = run({"dial", "+49 30 1234"}, uid);
    EXPECT_EQ(r.status, 5) << r;
    // The dialling lines are printed before the open is tried, so they still precede the failure.
    EXPECT_EQ(r.out, kGermanLines + printed::openDeviceFailed("e0da0005")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: to let the logged-in user open the phone, install the udev rule that "
                               "comes with Quilldial:"))
        << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: permission denied: this user may not open the phone") << r;

    r = run({"phones"}, uid);
    EXPECT_EQ(r.status, 5) << r;
    EXPECT_EQ(
        lines(r.out).at(0),
        "phone 0681:0022 on bus 001, address 002, port 1-2: this user may not open it: permission denied (e0da0005)")
        << r;
    // What it has is still listed: the descriptors need no open.
    EXPECT_TRUE(hasLine(r.out, "      pipe 1: interrupt IN, endpoint 0x81, max packet 16, interval 8")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: permission denied: this user may not open the phone") << r;
}

}  // namespace
}  // namespace qdmock
