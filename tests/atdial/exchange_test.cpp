// The AT command exchange and the dial command sequence, checked at the wire
// on the simulated phone: setup packets, data stages, pipes, the pause
// schedule, the command buffer and the exact output.
#include "dial_support.h"
#include "pauses.h"
#include "plugin_lines.h"

#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace printed = qdtest::printed;

using namespace qd::usb;
using namespace dialtest;

namespace {

// Fixture for exchanges on one simulated phone. A test calls attach, then send, and compares the
// result, the output, the transcript, the recorded pauses and the command buffer with what it
// expects. A table-driven test attaches a new phone for each case.
class Exchange : public DialTest {
protected:
    void SetUp() override
    {
        DialTest::SetUp();
        // Both buffers are globals of the plug-in and outlive a test, so they are zeroed here. The
        // checks of all 1024 bytes of atCommand depend on it, because send writes no further than
        // the command's NUL.
        std::memset(atCommand, 0, sizeof atCommand);
        std::memset(dialNumCString, 0, sizeof dialNumCString);
    }

    void TearDown() override
    {
        // The session goes back before the base fixture is torn down, so the leak checks also run
        // for tests that never call detach themselves.
        detach();
        DialTest::TearDown();
    }

    // Puts one device on the bus and opens its first interface in setting 1;
    // transcript, call log and pauses start after that.
    void attach(std::shared_ptr<Device> device)
    {
        // Only one session is held at a time, so a phone from an earlier attach is given back and
        // checked before the new bus replaces it.
        detach();
        auto backend = std::make_shared<ListBackend>();
        backend->add(device);
        setBackend(backend);
        session_ = std::make_unique<InterfaceSession>(1);
        ASSERT_TRUE(session_->ok());
        // Opening the session may leave traffic of its own. Clearing afterwards makes entry 0 of
        // the transcript the first command, and lets planned faults count from the first call of
        // the exchange.
        clearTranscript();
        qd::calls::reset();
        qdtest::clearPauses();
    }
    // Returns the simulated phone so that a test can ask which commands it received. Callers
    // interested only in the transcript ignore the result.
    std::shared_ptr<SimDevice> attach(const SimDeviceConfig &config)
    {
        auto device = std::make_shared<SimDevice>(config);
        attach(std::static_pointer_cast<Device>(device));
        return device;
    }

    // Gives the session back and checks that nothing is left behind.
    void detach()
    {
        // Without a session there is nothing to check, which makes a second call harmless: a loop
        // detaches after its last case and TearDown detaches again.
        if (!session_) return;
        session_.reset();
        // The counters are read after the reset, since the session's own references would
        // otherwise still count as live.
        Counters c = counters();
        EXPECT_TRUE(c.nothingLive());
        EXPECT_EQ(c.closedOnFree, 0);
    }

    // Valid only between attach and detach, as session_ is dereferenced without a test for null.
    IOUSBInterfaceInterface **intf() { return session_->intf; }

    // Runs one exchange with command in the shared buffer. Returns what sendATCommand returned and
    // puts what it printed in out. The command and its NUL must fit 1024 bytes.
    UInt8 send(const std::string &command, std::string *out)
    {
        std::strcpy(atCommand, command.c_str());
        // The exchange is expected to return 0 or 1, so 0xEE would show that no result was ever
        // stored.
        UInt8 result = 0xEE;
        *out = captureStdout([&] { result = sendATCommand(intf()); });
        return result;
    }

    std::unique_ptr<InterfaceSession> session_;
};

// Checks a control request on the default pipe. Value and index are 0 in both directions; the
// types used here, 0x42 and 0xC2, differ only in the top bit, which gives the direction.
void expectSetup(const TranscriptEntry &e, std::uint8_t type, std::uint8_t request, std::uint16_t length)
{
    EXPECT_EQ(e.pipe, 0);
    EXPECT_EQ(e.setup.bmRequestType, type);
    EXPECT_EQ(e.setup.bRequest, request);
    EXPECT_EQ(e.setup.wValue, 0);
    EXPECT_EQ(e.setup.wIndex, 0);
    EXPECT_EQ(e.setup.wLength, length);
}

// Reduces the transcript to the order of its transfers, so that a missing, extra or misplaced one
// shows in a single comparison.
std::vector<EntryKind> kinds()
{
    std::vector<EntryKind> out;
    for (const TranscriptEntry &e : transcript()) out.push_back(e.kind);
    return out;
}

// The plain case in full: the command goes out by a control request, one notification announces
// the reply, and a second control request fetches it.
TEST_F(Exchange, OneCommandOnTheWire)
{
    SimDeviceConfig config = defaultPhoneConfig();
    // Four bytes rather than the three seen with the default replies, so the 4 in the notification
    // and in the last request can only come from this reply.
    config.phone.replies["ATZ\n"] = "OK\r\n";
    auto phone = attach(config);

    std::string out;
    EXPECT_EQ(send("ATZ\n", &out), 0);
    EXPECT_EQ(out, "");

    auto t = transcript();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].kind, EntryKind::ControlOut);
    expectSetup(t[0], 0x42, 0x12, 4);
    EXPECT_EQ(text(t[0].data), "ATZ\n");
    EXPECT_EQ(t[1].kind, EntryKind::ReadPipe);
    EXPECT_EQ(t[1].pipe, 1);
    EXPECT_EQ(t[1].endpoint, 0x81);
    // Byte 0, the character '5', says ready and byte 1 is the reply length, here 4. The explicit
    // size of 3 keeps the trailing NUL, which a plain literal would lose.
    EXPECT_EQ(text(t[1].data), std::string("5\x04\0", 3));
    EXPECT_EQ(t[2].kind, EntryKind::ControlIn);
    expectSetup(t[2], 0xC2, 0x13, 4);
    EXPECT_EQ(text(t[2].data), "OK\r\n");
    for (const TranscriptEntry &e : t) EXPECT_EQ(e.status, 0u);

    EXPECT_EQ(qdtest::pauses(), exchangePauses(0));
    // Success leaves the whole buffer zero, so neither the reply nor a long command can leak into
    // the next, shorter one.
    EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
    EXPECT_EQ(phone->commands(), std::vector<std::string>{"ATZ\n"});
}

TEST_F(Exchange, NotReadyNotificationsArePolledWithoutResending)
{
    SimDeviceConfig config = defaultPhoneConfig();
    config.phone.notReady = 3;
    // Byte 0 is '4', so the read is not ready although the other two bytes hold the ready value
    // 0x35. Code that looked at byte 1 or 2 would stop polling after the first read.
    config.phone.notReadyBytes = {0x34, 0x35, 0x35};  // only byte 0 decides
    auto phone = attach(config);

    std::string out;
    EXPECT_EQ(send("AT^SGACI?\n", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kinds(), (std::vector<EntryKind>{EntryKind::ControlOut, EntryKind::ReadPipe, EntryKind::ReadPipe,
                                               EntryKind::ReadPipe, EntryKind::ReadPipe, EntryKind::ControlIn}));
    for (const TranscriptEntry &e : entries(EntryKind::ReadPipe)) EXPECT_EQ(e.pipe, 1);
    // The length is that of the fourth, ready notification. Had it been kept from an earlier one,
    // it would be 0x35, that is 53.
    EXPECT_EQ(entries(EntryKind::ControlIn).at(0).setup.wLength, 3);
    EXPECT_EQ(qdtest::pauses(), exchangePauses(3));
    EXPECT_EQ(phone->commands().size(), 1u);
    EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
}

// The in request's length comes from byte 1 of the buffer as it stands after
// the last read, taken as an unsigned byte.
TEST_F(Exchange, InRequestLengthFromTheLengthByte)
{
    struct Case {
        const char *name;
        int readyLength;  // bytes each ready notification delivers
        std::size_t replySize;
        // Expected request length. With a one-byte read "ATZ" becomes "5TZ", so byte 1 is still
        // 'T', 0x54 or 84. Taken as signed, 0x80 would widen to 0xFF80 instead of 128.
        std::uint16_t wLength;
    };
    const Case cases[] = {
        {"read delivering only 0x35 leaves the command's 'T'", 1, 3, 0x54},
        {"read delivering two bytes", 2, 7, 7},
        {"length byte 0: no data stage", 3, 0, 0},
        {"length byte 0x7F", 3, 0x7F, 0x7F},
        {"length byte 0x80 is 128", 3, 0x80, 0x80},
        {"length byte 0xFF is 255", 3, 0xFF, 0xFF},
        {"reply longer than 255: the length byte says 255", 3, 300, 0xFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimDeviceConfig config = defaultPhoneConfig();
        config.phone.readyLength = c.readyLength;
        config.phone.replies["ATZ\n"] = std::string(c.replySize, 'r');
        attach(config);

        std::string out;
        EXPECT_EQ(send("ATZ\n", &out), 0);
        EXPECT_EQ(out, "");
        auto reads = entries(EntryKind::ReadPipe);
        ASSERT_EQ(reads.size(), 1u);
        // Confirms the premise of the case: the notification really had the intended size, so the
        // rest of the buffer is what the command left there.
        EXPECT_EQ(reads[0].data.size(), static_cast<std::size_t>(c.readyLength));
        auto in = entries(EntryKind::ControlIn);
        ASSERT_EQ(in.size(), 1u);
        expectSetup(in[0], 0xC2, 0x13, c.wLength);
        // The phone sends no more than it has and no more than is asked: 3 bytes for a request of
        // 84, and 255 of a 300-byte reply.
        EXPECT_EQ(in[0].data.size(), std::min<std::size_t>(c.replySize, c.wLength));
        EXPECT_EQ(qdtest::pauses(), exchangePauses(0));
        EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
        // Detaching inside the loop reports a leak under the name of the case that caused it, not
        // under the next one.
        detach();
    }
}

// Fails each of the three steps in turn. A failure returns 1, prints one message with the status,
// sends nothing more and leaves the buffer as the last successful read left it.
TEST_F(Exchange, FailingCallEndsTheExchange)
{
    const std::string command = "AT^SGCI=1\n";
    // Builds the expected buffer: the command padded with NULs to the full size, its first bytes
    // replaced by head. With "012" it begins "012SGCI=1".
    auto overlaid = [&](std::string head) {
        std::string b = command;
        b.resize(sizeof atCommand, '\0');
        b.replace(0, head.size(), head);
        return b;
    };
    struct Case {
        const char *name;
        // Adjusts the phone before it is attached; null leaves the default phone.
        std::function<void(SimDeviceConfig &)> model;
        // Calls to fail, counted separately for each operation: in one exchange, ControlRequest 1
        // is the command and ControlRequest 2 the fetch of the reply.
        std::vector<Fault> faults;
        std::string output;
        std::vector<EntryKind> wire;
        // A pause follows each read that delivered a notification, ready or not, and none follows
        // a failed read. Two not ready and a failed third therefore give the settle pause and two
        // poll pauses.
        std::vector<useconds_t> pauses;
        std::string buffer;
    };
    using K = EntryKind;
    const Case cases[] = {
        {"out request fails",
         nullptr,
         {{"ControlRequest", 1, kIOReturnNotResponding}},
         printed::commandWriteFailed("e0da000a"),
         {K::ControlOut},
         {},
         overlaid("")},
        {"out request stalled by the phone",
         [](SimDeviceConfig &s) {
             s.phone.stalls = {{0x42, 0x12, "", 1}};
         },
         {},
         printed::commandWriteFailed("e0da0006"),
         {K::ControlOut},
         {},
         overlaid("")},
        {"first read fails",
         nullptr,
         {{"ReadPipe", 1, kIOReturnNoDevice}},
         printed::notificationReadFailed("e0da0002"),
         {K::ControlOut, K::ReadPipe},
         {kSettlePause},
         overlaid("")},
        {"third read fails after two not ready",
         [](SimDeviceConfig &s) {
             s.phone.notReady = 2;
             // The three bytes differ from one another and from the command, so the buffer shows
             // that a notification overwrites exactly the first three characters.
             s.phone.notReadyBytes = {'0', '1', '2'};
         },
         {{"ReadPipe", 3, kIOReturnNotResponding}},
         printed::notificationReadFailed("e0da000a"),
         {K::ControlOut, K::ReadPipe, K::ReadPipe, K::ReadPipe},
         {kSettlePause, kPollPause, kPollPause},
         overlaid("012")},
        {"read times out on a silent phone",
         [](SimDeviceConfig &s) {
             s.phone.silent = true;
             s.realTimeouts = false;
         },
         {},
         printed::notificationReadFailed("e0da0007"),
         {K::ControlOut, K::ReadPipe},
         {kSettlePause},
         overlaid("")},
        {"in request fails",
         nullptr,
         {{"ControlRequest", 2, kIOReturnTimeout}},
         printed::replyReadFailed("e0da0007"),
         {K::ControlOut, K::ReadPipe, K::ControlIn},
         {kSettlePause, kPollPause},
         overlaid(std::string("5\x03\0", 3))},
        {"in request stalled by the phone",
         [](SimDeviceConfig &s) {
             s.phone.stalls = {{0xC2, 0x13, "", 1}};
         },
         {},
         printed::replyReadFailed("e0da0006"),
         {K::ControlOut, K::ReadPipe, K::ControlIn},
         {kSettlePause, kPollPause},
         overlaid(std::string("5\x03\0", 3))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimDeviceConfig config = defaultPhoneConfig();
        if (c.model) c.model(config);
        attach(config);
        // Planned after attach, which resets the call log; the numbers then count from the first
        // call of the exchange.
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        // The buffer is not cleared after a failure, but every case sends the same command, so
        // copying it in again restores all the bytes the previous case overwrote.
        EXPECT_EQ(send(command, &out), 1);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(kinds(), c.wire);
        // A failed out request is in the transcript too, with its data, so this holds even for the
        // cases where the command was refused.
        EXPECT_EQ(text(entries(EntryKind::ControlOut).at(0).data), command);
        EXPECT_EQ(qdtest::pauses(), c.pauses);
        EXPECT_EQ(commandBuffer(), c.buffer);
        detach();
    }
}

TEST_F(Exchange, WaitForReadyNotificationIsBounded)
{
    SimDeviceConfig config = defaultPhoneConfig();
    // Far more than the 500 polls that fit into the wait, so the phone cannot become ready before
    // the bound is reached.
    config.phone.notReady = 1000000;
    attach(config);

    std::string out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send("ATZ\n", &out), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, printed::kNoReadyNotification);

    // 500 pauses of 10 ms make 5 s; the reads' own time ends it sooner. The
    // pauses are recorded, not slept, so the reads took at most the time the
    // call took: at least the pauses that fit into what is left of 5 s came.
    const std::size_t reads = entries(EntryKind::ReadPipe).size();
    EXPECT_LE(reads, 500u);
    const auto left = std::chrono::seconds(5) - elapsed;
    // If the call took 0.2 s, 4.8 s were left for pauses and at least 480 reads are required. On a
    // machine so slow that nothing is left, the minimum is 0 and only the upper limit is tested.
    const std::size_t atLeast = left > left.zero() ? left / std::chrono::milliseconds(10) : 0;
    EXPECT_GE(reads, atLeast) << "the call took " << std::chrono::duration<double>(elapsed).count() << " s";
    std::vector<useconds_t> want{kSettlePause};
    // The last read has its pause as well, so there are as many poll pauses as reads, after the
    // one settle pause.
    want.insert(want.end(), reads, kPollPause);
    EXPECT_EQ(qdtest::pauses(), want);
    EXPECT_EQ(entries(EntryKind::ControlOut).size(), 1u);
    // Without a ready notification there is no reply length, so the reply is never asked for.
    EXPECT_TRUE(entries(EntryKind::ControlIn).empty());
}

// A phone whose reads each take half a second and never say ready.
class SlowPhone : public SimDevice {
public:
    using SimDevice::SimDevice;
    Status readEndpoint(const EndpointInfo &endpoint, std::uint8_t *buffer, std::uint32_t *length,
                        unsigned timeoutMs) override
    {
        // A real sleep, unlike the recorded pauses, because it has to show on the clock the wait
        // is measured by. The notification itself then comes from the ordinary phone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return SimDevice::readEndpoint(endpoint, buffer, length, timeoutMs);
    }
};

// Guards against a bound that counts pauses alone: 500 polls of this phone would last over 250 s.
TEST_F(Exchange, TimeSpentInReadsCountsTowardsTheBound)
{
    SimDeviceConfig config = defaultPhoneConfig();
    config.phone.notReady = 1000000;
    attach(std::make_shared<SlowPhone>(config));

    std::string out;
    EXPECT_EQ(send("ATZ\n", &out), 1);
    EXPECT_EQ(out, printed::kNoReadyNotification);
    // Ten reads of 0.5 s and their pauses pass 5 s.
    const std::size_t reads = entries(EntryKind::ReadPipe).size();
    // Nine reads and their pauses come to 4.59 s, which leaves room for a tenth; after it 5.09 s
    // have passed. There is no lower limit, since a slow machine may manage fewer.
    EXPECT_LE(reads, 10u);
    std::vector<useconds_t> want{kSettlePause};
    want.insert(want.end(), reads, kPollPause);
    EXPECT_EQ(qdtest::pauses(), want);
}

// ---- The dial command sequence ----

class Sequence : public Exchange {
protected:
    // Runs the whole sequence for number. The pipe numbers default to 1 and 2, and a test can pass
    // others to show that they make no difference.
    UInt8 dial(const std::string &number, std::string *out, UInt8 inPipe = 1, UInt8 outPipe = 2)
    {
        // strncpy fills the rest of the 63 bytes with NULs, so a shorter number leaves nothing of
        // a longer one. The last byte stays the zero from SetUp and ends a number of 63
        // characters.
        std::strncpy(dialNumCString, number.c_str(), sizeof dialNumCString - 1);
        UInt8 result = 0xEE;
        *out = captureStdout([&] { result = transferData(intf(), inPipe, outPipe); });
        return result;
    }

    // Taken from the transcript, so the list includes a command whose request failed.
    static std::vector<std::string> commandsSent()
    {
        std::vector<std::string> out;
        for (const TranscriptEntry &e : entries(EntryKind::ControlOut)) out.push_back(text(e.data));
        return out;
    }
};

// The order matters as much as the bytes: tests copy the list, append the dial command as the
// eighth and compare it whole.
const std::vector<std::string> kSetupCommands = {
    "\x41\x54\x5A\x0A",
    "\x41\x54\x5E\x53\x47\x43\x49\x3D\x31\x0A",
    "\x41\x54\x5E\x53\x41\x50\x44\x3D\x30\x0A",
    "\x41\x54\x5E\x53\x41\x50\x44\x3D\x31\x30\x0A",
    "\x41\x54\x5E\x53\x47\x41\x43\x49\x3F\x0A",
    "\x41\x54\x31\x5E\x53\x43\x54\x50\x3D\x31\x0A",
    "\x41\x54\x31\x2B\x56\x4C\x53\x3D\x37\x0A",
};

TEST_F(Sequence, SevenSetupCommandsThenTheDialCommand)
{
    auto phone = attach(defaultPhoneConfig());

    std::string out;
    // The pipe numbers are not used: all traffic is on pipes 0 and 1.
    EXPECT_EQ(dial("0301234", &out, 9, 200), 0);
    EXPECT_EQ(out, "");

    std::vector<std::string> expected = kSetupCommands;
    expected.push_back("AT1D0301234\n");
    EXPECT_EQ(commandsSent(), expected);
    EXPECT_EQ(phone->commands(), expected);

    auto outs = entries(EntryKind::ControlOut);
    auto ins = entries(EntryKind::ControlIn);
    ASSERT_EQ(outs.size(), 8u);
    ASSERT_EQ(ins.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        expectSetup(outs[i], 0x42, 0x12, static_cast<std::uint16_t>(expected[i].size()));
        // The default phone answers each of the eight commands with three bytes.
        expectSetup(ins[i], 0xC2, 0x13, 3);
    }
    for (const TranscriptEntry &e : entries(EntryKind::ReadPipe)) EXPECT_EQ(e.pipe, 1);
    // Each exchange ends before the next command goes out.
    std::vector<EntryKind> one{EntryKind::ControlOut, EntryKind::ReadPipe, EntryKind::ControlIn};
    std::vector<EntryKind> all;
    for (int i = 0; i < 8; ++i) all.insert(all.end(), one.begin(), one.end());
    EXPECT_EQ(kinds(), all);

    EXPECT_EQ(qdtest::pauses(), sequencePauses(8));
    EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
    // Dialling only reads the number; it must still be there unchanged for a repeated run.
    EXPECT_EQ(std::string(dialNumCString), "0301234");
}

TEST_F(Sequence, DialCommandCarriesTheDialStringAsIs)
{
    // The longest number dialNumCString can hold, 63 characters and the NUL. Its command is 4 + 63
    // + 1 = 68 bytes.
    const std::string longest(63, '7');
    const struct {
        std::string number;
        std::string command;
    } cases[] = {
        {"", "AT1D\n"},
        {"0123", "AT1D0123\n"},
        {"*31#0049301234", "AT1D*31#0049301234\n"},
        {longest, "AT1D" + longest + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        attach(defaultPhoneConfig());
        std::string out;
        ASSERT_EQ(dial(c.number, &out), 0);
        // Runs in the same session without any reset, so bytes left in the command buffer, or a
        // dial string altered by the first run, would show in commands 9 to 16.
        ASSERT_EQ(dial(c.number, &out), 0);  // a second run sends the same bytes
        auto sent = commandsSent();
        ASSERT_EQ(sent.size(), 16u);
        EXPECT_EQ(sent[7], c.command);
        EXPECT_EQ(sent[15], c.command);
        EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 8),
                  std::vector<std::string>(sent.begin() + 8, sent.end()));
        EXPECT_EQ(entries(EntryKind::ControlOut).at(7).setup.wLength, c.command.size());
        EXPECT_EQ(std::string(dialNumCString), c.number);
        detach();
    }
}

// Replies whose length byte has its top bit set (0x80 and more), to every
// command of a dial: each in request asks for the whole reply, and the dial
// goes through.
TEST_F(Sequence, LongRepliesAreReadWholeThroughoutTheDial)
{
    for (std::size_t size : {std::size_t(0x80), std::size_t(0xC8), std::size_t(0xFF)}) {
        SCOPED_TRACE(size);
        std::vector<std::string> commands = kSetupCommands;
        commands.push_back("AT1D0301234\n");
        SimDeviceConfig config = defaultPhoneConfig();
        std::vector<std::string> replies;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            std::string reply = std::string(size - 4, static_cast<char>('a' + i)) + "OK\r\n";
            config.phone.replies[commands[i]] = reply;
            replies.push_back(reply);
        }
        attach(config);
        std::string out;
        EXPECT_EQ(dial("0301234", &out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(commandsSent(), commands);
        auto ins = entries(EntryKind::ControlIn);
        ASSERT_EQ(ins.size(), commands.size());
        for (std::size_t i = 0; i < ins.size(); ++i) {
            expectSetup(ins[i], 0xC2, 0x13, static_cast<std::uint16_t>(size));
            EXPECT_EQ(text(ins[i].data), replies[i]) << i;
        }
        EXPECT_EQ(qdtest::pauses(), sequencePauses(8));
        EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
        detach();
    }
}

// Breaks the sequence at its start, middle and end, and checks that no later command goes out,
// above all that a failed set-up never leads to dialling.
TEST_F(Sequence, StopsAtTheFirstFailedExchange)
{
    enum class Where { Out, Read, In, PhoneStallsDial };
    const struct {
        const char *name;
        int exchange;  // 1-based: the one that fails
        Where where;
        std::string output;
    } cases[] = {
        {"first out request", 1, Where::Out, printed::commandWriteFailed("e0da000a")},
        {"seventh out request", 7, Where::Out, printed::commandWriteFailed("e0da000a")},
        {"dial command's out request", 8, Where::Out, printed::commandWriteFailed("e0da000a")},
        {"phone stalls the dial command", 8, Where::PhoneStallsDial, printed::commandWriteFailed("e0da0006")},
        {"fourth read", 4, Where::Read, printed::notificationReadFailed("e0da000a")},
        {"dial command's in request", 8, Where::In, printed::replyReadFailed("e0da000a")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimDeviceConfig config = defaultPhoneConfig();
        // The text selects the dial command, so the seven exchanges before it pass and the refusal
        // comes from the phone itself instead of a planned fault.
        if (c.where == Where::PhoneStallsDial) config.phone.stalls = {{0x42, 0x12, "AT1D", 1}};
        attach(config);
        // Each exchange makes two control requests, so exchange n sends its command with number 2n
        // - 1 and fetches its reply with 2n: for the seventh, 13 and 14.
        if (c.where == Where::Out) qd::calls::planFault("ControlRequest", 2 * c.exchange - 1, kIOReturnNotResponding);
        if (c.where == Where::In) qd::calls::planFault("ControlRequest", 2 * c.exchange, kIOReturnNotResponding);
        // The default phone is ready at once, which makes one read per exchange and lets the
        // exchange number serve as the read number.
        if (c.where == Where::Read) qd::calls::planFault("ReadPipe", c.exchange, kIOReturnNotResponding);

        std::string out;
        EXPECT_EQ(dial("0123", &out), 1);
        EXPECT_EQ(out, c.output);

        std::vector<std::string> expected = kSetupCommands;
        expected.push_back("AT1D0123\n");
        // The failing exchange's command counts as sent, so a failure in the fourth leaves the
        // first four commands.
        expected.resize(static_cast<std::size_t>(c.exchange));
        EXPECT_EQ(commandsSent(), expected);

        std::vector<useconds_t> pauses = sequencePauses(c.exchange - 1);
        // The pause before dialling comes ahead of the dial command's request, so it is recorded
        // even when that request fails.
        if (c.exchange == 8) pauses.push_back(kBeforeDialPause);
        if (c.where == Where::Read) pauses.push_back(kSettlePause);
        if (c.where == Where::In) pauses.insert(pauses.end(), {kSettlePause, kPollPause});
        EXPECT_EQ(qdtest::pauses(), pauses);
        // A failed fetch is still on the wire and counts: 8 for the dial command. An exchange that
        // ends earlier adds none, so a failure at the fourth read leaves 3.
        EXPECT_EQ(entries(EntryKind::ControlIn).size(),
                  static_cast<std::size_t>(c.exchange - (c.where == Where::In ? 0 : 1)));
        detach();
    }
}

}  // namespace
