// The unchanged plug-in dialling through the services and the libusb
// backend, checked at the emulated phone's side of the wire. Pauses are
// recorded, not slept.
#include "fixture.h"
#include "plugin_lines.h"

#include "dial_pauses.h"
#include "pauses.h"
#include "plugin/Quilldial.h"

#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace printed = qdtest::printed;

namespace qdmock {
namespace {

const std::vector<std::string> kScript = {"ATZ\n",        "AT^SGCI=1\n",  "AT^SAPD=0\n", "AT^SAPD=10\n",
                                          "AT^SGACI?\n",  "AT1^SCTP=1\n", "AT1+VLS=7\n"};

std::vector<std::uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

std::string hex2(unsigned v)
{
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// One command exchange as the phone sees it: the out request with the
// command, the reads of 0x81 that the notifications answer, and the in
// request for wLength bytes that gets the reply.
std::vector<std::string> exchange(const std::string &command, const std::vector<std::string> &reads,
                                  unsigned wLength = 3, const std::string &reply = "OK\n")
{
    std::vector<std::string> out{"control 42 12 00 00 00 00 " + hex2(command.size()) + " 00 " + quote(bytes(command)) +
                                 " -> 0"};
    for (const std::string &r : reads) out.push_back("read 81 interrupt " + r + " -> 0");
    out.push_back("control c2 13 00 00 00 00 " + hex2(wLength) + " " + hex2(wLength >> 8) + " " + quote(bytes(reply)) +
                  " -> 0");
    return out;
}

const std::string kReady = "\"5\\003\\000\"";

class LibusbDial : public EmulatedTest {
protected:
    // Runs the plug-in's dial entry for this dial string; returns its output.
    std::string dial(const char *number)
    {
        std::memset(dialNumCString, 0, sizeof dialNumCString);
        std::strncpy(dialNumCString, number, sizeof dialNumCString - 1);
        qdtest::clearPauses();
        return captureStdout([] { EXPECT_EQ(QuilldialInit(), 0); });
    }

    // Nothing left held: not by the services, not at the phone.
    void expectNothingHeld(Phone &phone)
    {
        EXPECT_TRUE(qd::usb::counters().nothingLive());
        EXPECT_TRUE(phone.claimed().empty());
        stopLibusb();
        EXPECT_EQ(phone.waitClosed(), 0);
    }
};

TEST_F(LibusbDial, ACompleteDialAtTheWire)
{
    Phone &phone = add();
    Phone &stranger = add(otherProduct());
    startLibusb();

    EXPECT_EQ(dial("0301234"), "");

    std::vector<std::string> want{"set-configuration 1", "claim 0", "set-interface 0 1"};
    for (const std::string &c : kScript) {
        auto e = exchange(c, {kReady});
        want.insert(want.end(), e.begin(), e.end());
    }
    auto last = exchange("AT1D0301234\n", {kReady});
    want.insert(want.end(), last.begin(), last.end());
    want.insert(want.end(), {"release 0", "connect 0"});
    EXPECT_EQ(describe(phone.wire()), want);

    std::vector<std::string> commands = kScript;
    commands.push_back("AT1D0301234\n");
    EXPECT_EQ(phone.commands(), commands);
    EXPECT_EQ(phone.opens(), 1);
    // The device of another product is never opened, not even touched.
    EXPECT_EQ(stranger.opens(), 0);
    EXPECT_EQ(stranger.ioctls(), 0);
    // The pauses of eight exchanges and the one before the dial command, as
    // the plug-in asked for them (umockdev's own yields, usleep(0), left out).
    std::vector<useconds_t> pauses;
    for (useconds_t p : qdtest::pauses())
        if (p != 0) pauses.push_back(p);
    EXPECT_EQ(pauses, qdtest::sequencePauses(8));
    expectNothingHeld(phone);
}

TEST_F(LibusbDial, LateNotifications)
{
    // Two not-ready notifications per command: the command goes out once, pipe 1 is read three times.
    PhoneConfig config;
    config.notReady = 2;
    Phone &phone = add(config);
    startLibusb();
    EXPECT_EQ(dial("12"), "");
    auto wire = describe(phone.wire());
    auto first = exchange("ATZ\n", {"\"\\000\\000\\000\"", "\"\\000\\000\\000\"", kReady});
    ASSERT_GE(wire.size(), 3 + first.size());
    EXPECT_EQ(std::vector<std::string>(wire.begin() + 3, wire.begin() + 3 + first.size()), first);
    EXPECT_EQ(phone.commands().size(), 8u);
    expectNothingHeld(phone);
}

TEST_F(LibusbDial, AReadyNotificationOfOneByte)
{
    // After "ATZ\n" the buffer still holds its "T" as the length byte: the in request asks for 84 bytes.
    PhoneConfig config;
    config.readyLength = 1;
    Phone &phone = add(config);
    startLibusb();
    EXPECT_EQ(dial("12"), "");
    auto wire = describe(phone.wire());
    auto first = exchange("ATZ\n", {"\"5\""}, 0x54);
    ASSERT_GE(wire.size(), 3 + first.size());
    EXPECT_EQ(std::vector<std::string>(wire.begin() + 3, wire.begin() + 3 + first.size()), first);
    EXPECT_EQ(phone.commands().size(), 8u);
    expectNothingHeld(phone);
}

// A fault on one request: the plug-in's line carries the status the libusb
// error maps to, and the sequence stops there.
struct FaultCase {
    const char *name;
    Fault fault;
    std::string output;
    std::size_t commandsAccepted;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class LibusbDialFault : public LibusbDial, public testing::WithParamInterface<FaultCase> {};

TEST_P(LibusbDialFault, StopsTheSequenceWithTheStatusInItsLine)
{
    const FaultCase &c = GetParam();
    PhoneConfig config;
    config.faults = {c.fault};
    Phone &phone = add(config);
    startLibusb();
    qd::usb::setTimeouts(300, 200);

    EXPECT_EQ(dial("0301234"), c.output);
    EXPECT_EQ(phone.commands().size(), c.commandsAccepted);
    // Nothing went to the phone after the failing request, but the clean-up.
    auto wire = phone.wire();
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(describe(wire[wire.size() - 2]), "release 0");
    EXPECT_EQ(describe(wire.back()), "connect 0");
    const WireEvent &failed = wire[wire.size() - 3];
    EXPECT_NE(failed.status, 0) << describe(failed);
    for (std::size_t i = 3; i + 3 < wire.size(); ++i) EXPECT_EQ(wire[i].status, 0) << describe(wire[i]);
    expectNothingHeld(phone);
}

const FaultCase kFaults[] = {
    {"StalledCommand", {Request::Out, 3, -EPIPE, false}, printed::commandWriteFailed("e0da0006"), 2},
    {"StalledReply", {Request::In, 1, -EPIPE, false}, printed::replyReadFailed("e0da0006"), 1},
    {"UnansweredCommand", {Request::Out, 8, 0, true}, printed::commandWriteFailed("e0da0007"), 7},
    {"GoneWhileSending", {Request::Out, 1, -ENODEV, false}, printed::commandWriteFailed("e0da0002"), 0},
    {"BabblingReply", {Request::In, 2, -EOVERFLOW, false}, printed::replyReadFailed("e0da000b"), 2},
    {"ProtocolErrorOnRead", {Request::Read, 1, -EPROTO, false}, printed::notificationReadFailed("e0da000a"), 1},
};

INSTANTIATE_TEST_SUITE_P(Faults, LibusbDialFault, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase> &fault) { return std::string(fault.param.name); });

TEST_F(LibusbDial, APhoneThatIsNeverReadyEndsInTheBoundedWait)
{
    PhoneConfig config;
    config.notReady = -1;
    Phone &phone = add(config);
    startLibusb();
    EXPECT_EQ(dial("0301234"), printed::kNoReadyNotification);
    EXPECT_EQ(phone.commands(), std::vector<std::string>{"ATZ\n"});
    // Every read was answered, each with a not-ready notification.
    auto wire = phone.wire();
    std::size_t reads = 0;
    for (const WireEvent &e : wire)
        if (e.kind == WireEvent::Kind::Read) {
            ++reads;
            EXPECT_EQ(describe(e), "read 81 interrupt \"\\000\\000\\000\" -> 0");
        }
    EXPECT_GT(reads, 1u);
    EXPECT_EQ(describe(wire.back()), "connect 0");
    expectNothingHeld(phone);
}

TEST_F(LibusbDial, ASilentPhoneEndsInTheReadTimeout)
{
    PhoneConfig config;
    config.silent = true;
    Phone &phone = add(config);
    startLibusb();
    qd::usb::setTimeouts(2000, 100);
    EXPECT_EQ(dial("0301234"), printed::notificationReadFailed("e0da0007"));
    EXPECT_EQ(describe(phone.wire()),
              (std::vector<std::string>{"set-configuration 1", "claim 0", "set-interface 0 1",
                                        "control 42 12 00 00 00 00 04 00 \"ATZ\\n\" -> 0", "read 81 interrupt \"\" -> -2",
                                        "release 0", "connect 0"}));
    expectNothingHeld(phone);
}

TEST_F(LibusbDial, AnInterfaceHeldElsewhereIsNotUsed)
{
    PhoneConfig config;
    config.ioctlErrors = {{USBDEVFS_DISCONNECT_CLAIM, EBUSY}};
    Phone &phone = add(config);
    startLibusb();
    EXPECT_EQ(dial("0301234"), printed::openInterfaceFailed("e0da0004"));
    EXPECT_EQ(describe(phone.wire()), std::vector<std::string>{"set-configuration 1"});
    expectNothingHeld(phone);
}

TEST_F(LibusbDial, EveryMatchingPhoneDials)
{
    PhoneConfig second;
    second.address = 5;
    Phone &b = add(second);
    Phone &a = add();
    startLibusb();
    EXPECT_EQ(dial("7"), "");
    EXPECT_EQ(a.commands().size(), 8u);
    EXPECT_EQ(b.commands().size(), 8u);
    EXPECT_EQ(a.commands().back(), "AT1D7\n");
    EXPECT_EQ(b.commands().back(), "AT1D7\n");
    EXPECT_TRUE(qd::usb::counters().nothingLive());
    stopLibusb();
    EXPECT_EQ(a.waitClosed(), 0);
    EXPECT_EQ(b.waitClosed(), 0);
}

}  // namespace
}  // namespace qdmock
