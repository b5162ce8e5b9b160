// The simulated phone's side of the command exchange, driven at the seam.
#include "platform_test.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using namespace qd::usb;

// The setup packets of the two requests, with length 0; send and fetch fill in wLength on a copy.
// Bit 7 of the first byte is the direction: clear in 0x42 for data to the phone, set in 0xC2 for
// data from it.
const SetupPacket kOut{0x42, 0x12, 0, 0, 0};
const SetupPacket kIn{0xC2, 0x13, 0, 0, 0};
// Must agree with the first endpoint of setting 1 in the descriptor test below: address 0x81,
// interrupt, 16 bytes, interval 8.
const EndpointInfo kNotify{0x81, kUSBInterrupt, 16, 8};

// A simulated device made ready for commands: opened, interface 0 claimed, then setting 1 chosen.
// The order matters, since a claim needs an open device, and setting 0 has no endpoints to read
// notifications from.
struct Phone {
    explicit Phone(SimDeviceConfig config) : device(std::move(config))
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_EQ(device.open(), kIOReturnSuccess);
        EXPECT_EQ(device.claimInterface(0), kIOReturnSuccess);
        EXPECT_EQ(device.setAltSetting(0, 1), kIOReturnSuccess);
    }
    // Sends the text as the data stage of one request and gives back just the status. The length
    // field has 16 bits, so a command must stay below 65536 bytes.
    Status send(const std::string &command)
    {
        SetupPacket s = kOut;
        s.wLength = static_cast<std::uint16_t>(command.size());
        std::vector<std::uint8_t> data(command.begin(), command.end());
        std::uint32_t done = 0;
        return device.controlTransfer(s, data.data(), &done, qdtest::kDefaultTimeoutMs);
    }
    // One notification read of 3 bytes into a buffer that holds "xyz" before.
    std::string notify(Status *st)
    {
        std::uint8_t buf[3] = {'x', 'y', 'z'};
        // Goes in as the room in the buffer and comes back as the number of bytes delivered, 0
        // after a timeout.
        std::uint32_t len = 3;
        *st = device.readEndpoint(kNotify, buf, &len, qdtest::kDefaultTimeoutMs);
        return std::string(reinterpret_cast<char *>(buf), len);
    }
    // Asks for up to length bytes of the reply and returns those that arrived; a stalled request
    // gives an empty string, with the reason in st.
    std::string fetch(std::uint16_t length, Status *st)
    {
        SetupPacket s = kIn;
        s.wLength = length;
        std::vector<std::uint8_t> buf(length);
        std::uint32_t done = 0;
        *st = device.controlTransfer(s, buf.data(), &done, qdtest::kDefaultTimeoutMs);
        return std::string(buf.begin(), buf.begin() + done);
    }
    SimDevice device;
};

SimDeviceConfig quietConfig()
{
    SimDeviceConfig config = defaultPhoneConfig();
    // Timeouts are counted but not waited for, so tests of silence end at once.
    config.realTimeouts = false;
    return config;
}

// The order of one exchange: send the command, read the notification that announces the reply's
// length, fetch the reply.
TEST(Phone, AnswersEachCommandWithItsReply)
{
    SimDeviceConfig config = quietConfig();
    config.phone.replies["AT^SGACI?\n"] = "^SGACI: 1\nOK\n";
    Phone p(config);
    Status st;
    for (auto [command, reply] : {std::pair{"ATZ\n", "OK\n"}, std::pair{"AT^SGACI?\n", "^SGACI: 1\nOK\n"}}) {
        ASSERT_EQ(p.send(command), kIOReturnSuccess);
        std::string reply_s = reply;
        // The notification is "5", the length, 0. "OK\n" gives a length of 3, and the longer reply
        // 13: ten bytes up to its first newline, then three.
        EXPECT_EQ(p.notify(&st), std::string("5") + char(reply_s.size()) + '\0');
        EXPECT_EQ(st, kIOReturnSuccess);
        EXPECT_EQ(p.fetch(255, &st), reply_s);
        EXPECT_EQ(st, kIOReturnSuccess);
    }
    // The reply is cut at wLength, and there is none before the next command.
    ASSERT_EQ(p.send("AT^SGACI?\n"), kIOReturnSuccess);
    // The reply can be fetched without reading the notification first. A short fetch uses it up:
    // four of the 13 bytes arrive and the other nine are dropped, so the next fetch is empty.
    EXPECT_EQ(p.fetch(4, &st), "^SGA");
    EXPECT_EQ(p.fetch(10, &st), "");
    EXPECT_EQ(p.device.commands(), (std::vector<std::string>{"ATZ\n", "AT^SGACI?\n", "AT^SGACI?\n"}));
}

// With notReady at 2, the first two reads give the not-ready bytes and the third the ready one.
// The second round shows that the count starts afresh with each command.
TEST(Phone, NotReadyNotificationsComeFirstForEveryCommand)
{
    SimDeviceConfig config = quietConfig();
    config.phone.notReady = 2;
    config.phone.notReadyBytes = {'0', 0, 0};
    Phone p(config);
    Status st;
    for (int command = 0; command < 2; ++command) {
        ASSERT_EQ(p.send("ATZ\n"), kIOReturnSuccess);
        // The explicit length keeps the zero bytes, at which a plain literal would end.
        EXPECT_EQ(p.notify(&st), std::string("0\0\0", 3));
        EXPECT_EQ(p.notify(&st), std::string("0\0\0", 3));
        EXPECT_EQ(p.notify(&st), std::string("5\003\000", 3));
        p.fetch(3, &st);
    }
}

// Lengths 0, 1 and 2 deliver "", "5" and "5\003". A read of no bytes is still a success, unlike a
// timeout, which also delivers none.
TEST(Phone, ShortReadsDeliverTheFirstBytesOnly)
{
    for (int length : {0, 1, 2}) {
        SimDeviceConfig config = quietConfig();
        config.phone.readyLength = length;
        Phone p(config);
        ASSERT_EQ(p.send("ATZ\n"), kIOReturnSuccess);
        Status st;
        EXPECT_EQ(p.notify(&st), std::string("5\003", 2).substr(0, length));
        EXPECT_EQ(st, kIOReturnSuccess);
    }
}

// The length is a single byte, so a reply of 300 bytes is announced as 255; plain truncation would
// give 44.
TEST(Phone, LengthByteStopsAt255)
{
    SimDeviceConfig config = quietConfig();
    config.phone.defaultReply = std::string(300, 'r');
    Phone p(config);
    ASSERT_EQ(p.send("ATZ\n"), kIOReturnSuccess);
    Status st;
    // Where char is signed, the byte 255 would compare as -1 without the cast.
    EXPECT_EQ(static_cast<unsigned char>(p.notify(&st)[1]), 255);
}

TEST(Phone, SilenceTimesOut)
{
    SimDeviceConfig config = quietConfig();
    config.phone.silent = true;
    Phone p(config);
    ASSERT_EQ(p.send("ATZ\n"), kIOReturnSuccess);
    Status st;
    EXPECT_EQ(p.notify(&st), "");
    EXPECT_EQ(st, kIOReturnTimeout);
    // The wait is added up instead of slept, which lets the test see that the whole timeout was
    // used.
    EXPECT_EQ(p.device.timedOutMs(), qdtest::kDefaultTimeoutMs);

    // Nothing pending: a read of a talkative phone times out as well.
    Phone idle(quietConfig());
    EXPECT_EQ(idle.notify(&st), "");
    EXPECT_EQ(st, kIOReturnTimeout);
}

// The default configuration really sleeps. Just the lower bound is checked, as a busy machine may
// take far longer than 30 ms.
TEST(Phone, RealTimeoutsWait)
{
    SimDeviceConfig config = defaultPhoneConfig();
    config.phone.silent = true;
    Phone p(config);
    std::uint8_t buf[3];
    std::uint32_t len = 3;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.device.readEndpoint(kNotify, buf, &len, 30), kIOReturnTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Phone, StallsTheChosenRequest)
{
    SimDeviceConfig config = quietConfig();
    // Each entry is a request type, a request, the start of the command text and which match
    // stalls. Requests that do not match are not counted, so "ATZ\n" leaves the first dial command
    // as number 1; the empty text fits every fetch.
    config.phone.stalls = {{0x42, 0x12, "AT1D", 1}, {0xC2, 0x13, "", 2}};
    Phone p(config);
    Status st;
    EXPECT_EQ(p.send("ATZ\n"), kIOReturnSuccess);
    p.fetch(3, &st);
    EXPECT_EQ(st, kIOReturnSuccess);
    EXPECT_EQ(p.send("AT1D0123\n"), kIOUSBPipeStalled);  // first dial command
    EXPECT_EQ(p.send("AT1D0123\n"), kIOReturnSuccess);   // second one goes through
    p.fetch(3, &st);
    EXPECT_EQ(st, kIOUSBPipeStalled);  // second in request
    // The stalled dial command is not recorded as accepted, so two sends leave one entry.
    EXPECT_EQ(p.device.commands(), (std::vector<std::string>{"ATZ\n", "AT1D0123\n"}));

    // A request the phone does not know, and every request of a phone that does not answer.
    std::uint32_t done;
    SetupPacket unknown{0x40, 0x01, 0, 0, 0};
    EXPECT_EQ(p.device.controlTransfer(unknown, nullptr, &done, qdtest::kDefaultTimeoutMs), kIOUSBPipeStalled);
    SimDeviceConfig mute = quietConfig();
    mute.phone.answers = false;
    // Opening, claiming and choosing the setting still succeed on a phone that does not answer;
    // only its requests stall.
    Phone m(mute);
    EXPECT_EQ(m.send("ATZ\n"), kIOUSBPipeStalled);
}

// Walks one device through open, claim, setting and close, trying at each stage the calls that
// stage must refuse.
TEST(Phone, DeviceStateRules)
{
    SimDeviceConfig config = quietConfig();
    SimDevice d(config);
    std::vector<EndpointInfo> eps;
    std::vector<std::uint8_t> numbers;
    EXPECT_EQ(d.activeConfiguration(), 1);
    EXPECT_EQ(d.claimInterface(0), kIOReturnNotOpen);
    EXPECT_EQ(d.close(), kIOReturnNotOpen);
    ASSERT_EQ(d.open(), kIOReturnSuccess);
    EXPECT_EQ(d.open(), kIOReturnExclusiveAccess);
    EXPECT_EQ(d.interfaceNumbers(&numbers), kIOReturnSuccess);
    EXPECT_EQ(numbers, std::vector<std::uint8_t>{0});
    EXPECT_EQ(d.currentEndpoints(0, &eps), kIOReturnNotOpen);  // not claimed
    EXPECT_EQ(d.claimInterface(1), kIOReturnNotFound);
    ASSERT_EQ(d.claimInterface(0), kIOReturnSuccess);
    // Refused even though configuration 1 is already the active one: the claim alone decides.
    EXPECT_EQ(d.setConfiguration(1), kIOReturnExclusiveAccess);  // busy while claimed
    ASSERT_EQ(d.setAltSetting(0, 1), kIOReturnSuccess);
    EXPECT_EQ(d.currentEndpoints(0, &eps), kIOReturnSuccess);
    EXPECT_EQ(eps.size(), 6u);
    // Closing gives back the claim and the setting.
    ASSERT_EQ(d.close(), kIOReturnSuccess);
    EXPECT_TRUE(d.claimedInterfaces().empty());
    EXPECT_EQ(d.altSetting(0), 0);

    SimDeviceConfig denied = quietConfig();
    denied.openStatus = kIOReturnNotPermitted;
    EXPECT_EQ(SimDevice(denied).open(), kIOReturnNotPermitted);
}

// Pins the descriptor byte for byte. The total of 69 is 9 for the configuration, twice 9 for the
// settings and six times 7 for the endpoints; it is stored low byte first, as are the packet
// sizes.
TEST(Phone, DefaultPhoneDescriptorBytes)
{
    std::vector<std::uint8_t> want = {
        9, 2, 69, 0, 1, 1, 0, 0x80, 50,  // configuration 1, 69 bytes, one interface
        9, 4, 0, 0, 0, 0xFF, 0, 0, 0,    // interface 0 setting 0: no endpoints
        9, 4, 0, 1, 6, 0xFF, 0, 0, 0,    // setting 1: six
        7, 5, 0x81, 3, 16, 0, 8,         //
        7, 5, 0x02, 2, 64, 0, 0,         //
        7, 5, 0x82, 2, 64, 0, 0,         //
        7, 5, 0x03, 1, 16, 0, 1,         //
        7, 5, 0x83, 1, 16, 0, 1,         //
        7, 5, 0x84, 1, 16, 0, 1,
    };
    EXPECT_EQ(buildConfigurationDescriptor(defaultPhoneConfigurations().at(0)), want);
}

}  // namespace
