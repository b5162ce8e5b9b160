// Phone discovery, device set-up and interface set-up on the simulated bus:
// the walk's calls in order, each failure's line and what is given back, and
// the walk going on after it.
#include "dial_support.h"
#include "pauses.h"
#include "plugin_lines.h"

#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace printed = qdtest::printed;

using namespace qd::usb;
using namespace dialtest;

namespace {

// The expected failure lines for a plug-in or object that was not obtained end up holding a null
// pointer, so the tests need it in the same text form as the output.
const std::string kNull = pointerText(nullptr);

// Holds the object count from before the run, so that init() can compare against it after every
// dial run, including the repeated runs inside the table tests.
class Discovery : public DialTest {
protected:
    void SetUp() override
    {
        DialTest::SetUp();
        // The command and number buffers outlive a single test, so both are cleared to keep one
        // test's text out of the next. The default phone test also compares the whole of atCommand
        // with zero bytes afterwards.
        std::memset(atCommand, 0, sizeof atCommand);
        std::memset(dialNumCString, 0, sizeof dialNumCString);
        // This number reappears in the last entry of dialSequence() as AT1D0301234, so the two
        // must be changed together.
        std::strcpy(dialNumCString, "0301234");
        // Taken after the base set-up, so that objects made there belong to the baseline and are
        // not counted as left behind.
        liveObjects_ = qd::liveObjectCount();
    }

    // Devices keep the order of configs, and the tests rely on it: simDevices()[0] is the first
    // entry given here. The shared pointer is returned so that a test can still read each phone's
    // commands after the run.
    std::shared_ptr<SimBackend> bus(const std::vector<SimDeviceConfig> &configs)
    {
        auto backend = std::make_shared<SimBackend>();
        for (const SimDeviceConfig &s : configs)
            backend->addDevice(s);
        setBackend(backend);
        return backend;
    }

    // Runs the dial entry and checks that it leaves nothing behind.
    SInt32 init(std::string *out)
    {
        // A value that none of the tests expects, so a result that was not assigned shows up as a
        // mismatch instead of passing for 0.
        SInt32 result = 12345;
        *out = captureStdout([&] { result = QuilldialInit(); });
        // These are non-fatal checks: a leak is reported, but the result still goes back to the
        // caller and the remaining checks of that case run.
        Counters c = counters();
        EXPECT_TRUE(c.nothingLive());
        EXPECT_EQ(c.closedOnFree, 0);  // every open device and interface was closed before its release
        // Equality with the baseline, not with zero, because objects that existed before the run
        // are allowed to stay.
        EXPECT_EQ(qd::liveObjectCount(), liveObjects_);
        return result;
    }

    long liveObjects_ = 0;
};

// The phones differ in nothing but their address, which is what entriesAt() and the walk
// comparison use to tell their transcript entries apart.
SimDeviceConfig phoneAt(std::uint8_t address)
{
    SimDeviceConfig config = defaultPhoneConfig();
    config.address = address;
    return config;
}

// Transcript entries of one kind for the device at this address.
std::vector<TranscriptEntry> entriesAt(EntryKind kind, std::uint8_t address)
{
    std::vector<TranscriptEntry> out;
    for (const TranscriptEntry &e : entries(kind))
        if (e.address == address) out.push_back(e);
    return out;
}

// The eight commands of one complete dial, in sending order and each with its newline. The failure
// tables write this length as a plain 8, so adding or removing a command means changing those
// counts too.
std::vector<std::string> dialSequence()
{
    return {"ATZ\n",         "AT^SGCI=1\n",  "AT^SAPD=0\n", "AT^SAPD=10\n",
            "AT^SGACI?\n",   "AT1^SCTP=1\n", "AT1+VLS=7\n", "AT1D0301234\n"};
}

// Leaves out the calls that carry the command exchange, so the expected list covers set-up and
// teardown and does not depend on how many writes and reads a dial takes.
std::vector<std::string> callLogWithoutTraffic()
{
    std::vector<std::string> out;
    for (const std::string &op : qd::calls::log())
        if (op != "ControlRequest" && op != "ReadPipe") out.push_back(op);
    return out;
}

// The reference run: one phone, no faults, and the exact call order. A reordered or additional
// call fails here even when the phone still dials.
TEST_F(Discovery, DefaultPhoneIsSetUpAndDialsOnce)
{
    auto backend = bus({defaultPhoneConfig()});
    std::string out;
    EXPECT_EQ(init(&out), 0);
    EXPECT_EQ(out, "");

    // The two CFNumberCreate calls make the vendor and then the product number. Endpoints are
    // counted twice, once in the current setting and once after the switch to the alternate one,
    // and six pipe queries follow. At both levels the service is released before the next
    // IOIteratorNext; that call finds nothing more, and the last IOObjectRelease gives back the
    // iterator.
    const std::vector<std::string> expected = {
        "IOMasterPort", "IOServiceMatching", "CFNumberCreate", "CFNumberCreate", "IOServiceGetMatchingServices",
        "IOIteratorNext",
        // the device
        "IOCreatePlugInInterfaceForService", "QueryInterface", "IODestroyPlugInInterface", "USBDeviceOpen",
        "GetNumberOfConfigurations", "GetConfigurationDescriptorPtr", "SetConfiguration", "CreateInterfaceIterator",
        "IOIteratorNext",
        // its interface
        "IOCreatePlugInInterfaceForService", "QueryInterface", "IODestroyPlugInInterface", "USBInterfaceOpen",
        "GetNumEndpoints", "SetAlternateInterface", "GetNumEndpoints", "GetPipeProperties", "GetPipeProperties",
        "GetPipeProperties", "GetPipeProperties", "GetPipeProperties", "GetPipeProperties", "USBInterfaceClose",
        "Release", "IOObjectRelease", "IOIteratorNext", "IOObjectRelease",
        // back in the device
        "USBDeviceClose", "Release", "IOObjectRelease", "IOIteratorNext", "IOObjectRelease",
        "mach_port_deallocate"};
    EXPECT_EQ(callLogWithoutTraffic(), expected);

    EXPECT_EQ(backend->simDevices()[0]->commands(), dialSequence());
    // Exactly one configuration is set on the device. The size check is fatal because the next
    // line indexes the first entry.
    auto setConfig = entries(EntryKind::SetConfiguration);
    ASSERT_EQ(setConfig.size(), 1u);
    EXPECT_EQ(setConfig[0].value, 1);
    auto alt = entries(EntryKind::AltSetting);
    ASSERT_EQ(alt.size(), 1u);
    EXPECT_EQ(alt[0].value, 1);
    // The string is built with an explicit length, so every byte of the buffer is compared, not
    // just the text up to the first terminator.
    EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
    Counters c = counters();
    EXPECT_EQ(c.portsObtained, 1);
    EXPECT_EQ(c.devicesOpened, 1);
    EXPECT_EQ(c.interfacesClaimed, 1);
}

// Four ways to end up with no phone to handle. In each the entry still returns 0, prints nothing
// and gives the master port back, so an empty walk and a failed lookup look the same to the
// caller.
TEST_F(Discovery, NothingToWalk)
{
    SimDeviceConfig wrongProduct = defaultPhoneConfig();
    // This device has the right vendor and the wrong product, and the next one the reverse, so a
    // match on only one of the two numbers would be caught.
    wrongProduct.productId = 0x0023;
    SimDeviceConfig wrongVendor = defaultPhoneConfig();
    wrongVendor.vendorId = 0x0682;
    wrongVendor.address = 3;
    const struct {
        const char *name;
        std::vector<SimDeviceConfig> devices;
        std::vector<Fault> faults;
        // Status for listing the bus itself, set on the backend, whereas faults are planted on a
        // named call.
        IOReturn enumeration;
    } cases[] = {
        {"empty bus", {}, {}, 0},
        {"other product, other vendor", {wrongProduct, wrongVendor}, {}, 0},
        {"lookup fails", {defaultPhoneConfig()}, {{"IOServiceGetMatchingServices", 1, kIOReturnNoMemory}}, 0},
        {"bus cannot be listed", {defaultPhoneConfig()}, {}, kIOReturnNotPermitted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log, the transcript and the totals are checked per case, so each round starts them
        // afresh. Without this, the check for one port obtained would fail from the second case
        // on.
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        auto backend = bus(c.devices);
        backend->setEnumerationStatus(static_cast<Status>(c.enumeration));
        // Faults go in after the reset above and before init(), so their call numbers count from
        // the start of this case.
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, "");
        // Giving the port back has to be the last call, whether or not the lookup succeeded.
        EXPECT_EQ(qd::calls::log().back(), "mach_port_deallocate");
        EXPECT_EQ(callsOf("IOCreatePlugInInterfaceForService"), 0);
        EXPECT_TRUE(entries(EntryKind::DeviceMatched).empty());
        for (const auto &d : backend->simDevices()) EXPECT_TRUE(d->commands().empty());
        EXPECT_EQ(counters().portsObtained, 1);
    }
}

// Failures before the device lookup. A phone is on the bus each time, so the absence of any
// matched device or command comes from the early return and not from an empty bus.
TEST_F(Discovery, EntryFailuresGiveBackWhatIsHeld)
{
    const struct {
        const char *name;
        Fault fault;
        // A failed IOMasterPort hands its own status to the caller; the other three failures give
        // -1. CFNumberCreate is told apart by call number: 1 is the vendor number, 2 the product
        // number.
        SInt32 result;
        std::string output;
    } cases[] = {
        {"no master port",
         {"IOMasterPort", 1, kIOReturnNotPermitted},
         static_cast<SInt32>(kIOReturnNotPermitted),
         printed::masterPortFailed("e0da0005")},
        {"no matching dictionary", {"IOServiceMatching", 1, 1}, -1, printed::kNoMatchingDictionary},
        {"no vendor number", {"CFNumberCreate", 1, 1}, -1, printed::kNoVendorNumber},
        {"no product number", {"CFNumberCreate", 2, 1}, -1, printed::kNoProductNumber},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        auto backend = bus({defaultPhoneConfig()});
        qd::calls::planFault(c.fault.op, c.fault.nth, c.fault.status);

        std::string out;
        EXPECT_EQ(init(&out), c.result);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(callsOf("IOServiceGetMatchingServices"), 0);
        EXPECT_TRUE(entries(EntryKind::DeviceMatched).empty());
        EXPECT_TRUE(backend->simDevices()[0]->commands().empty());
        // The port is held in every case but the one where obtaining it fails, and exactly then a
        // deallocation is due. Using std::string on one side makes this a comparison of text.
        const bool gotPort = c.fault.op != std::string("IOMasterPort");
        EXPECT_EQ(counters().portsObtained, gotPort ? 1 : 0);
        EXPECT_EQ(callsOf("mach_port_deallocate"), gotPort ? 1 : 0);
        if (!gotPort) {
            // Without a port the entry stops at once and does not go on to build the matching
            // dictionary.
            EXPECT_EQ(callsOf("IOServiceMatching"), 0);
        }
    }
}

// The addresses 4, 9 and 3 are deliberately unsorted, so the expected order 4, 3 can only be the
// order on the bus. The device with the other product sits between the two phones and must be
// passed over without ending the walk.
TEST_F(Discovery, EveryMatchingPhoneInBusOrder)
{
    SimDeviceConfig other = defaultPhoneConfig();
    other.productId = 0x0021;
    other.address = 9;
    auto backend = bus({phoneAt(4), other, phoneAt(3)});
    std::string out;
    EXPECT_EQ(init(&out), 0);
    EXPECT_EQ(out, "");

    std::vector<std::pair<EntryKind, std::uint8_t>> walk;
    // Only these kinds are compared; the command traffic and the alternate settings would swamp
    // the order of opens and closes.
    const std::set<EntryKind> shown{EntryKind::DeviceMatched, EntryKind::DeviceOpen, EntryKind::SetConfiguration,
                                    EntryKind::InterfaceOpen, EntryKind::InterfaceClose, EntryKind::DeviceClose};
    for (const TranscriptEntry &e : transcript())
        if (shown.count(e.kind)) walk.emplace_back(e.kind, e.address);
    using K = EntryKind;
    // Both matches come before the first open, so the lookup is complete before any phone is
    // touched. Phone 4 is then closed before phone 3 is opened: two devices are not held open
    // together.
    const std::vector<std::pair<EntryKind, std::uint8_t>> expected = {
        {K::DeviceMatched, 4}, {K::DeviceMatched, 3},
        {K::DeviceOpen, 4},    {K::SetConfiguration, 4}, {K::InterfaceOpen, 4}, {K::InterfaceClose, 4},
        {K::DeviceClose, 4},   {K::DeviceOpen, 3},       {K::SetConfiguration, 3}, {K::InterfaceOpen, 3},
        {K::InterfaceClose, 3}, {K::DeviceClose, 3}};
    EXPECT_EQ(walk, expected);
    EXPECT_EQ(backend->simDevices()[0]->commands(), dialSequence());
    EXPECT_TRUE(backend->simDevices()[1]->commands().empty());
    EXPECT_EQ(backend->simDevices()[2]->commands(), dialSequence());
}

// With two configurations present, the first in the list is used, and the value set is read from
// its descriptor. Here that value is 3, so neither a fixed 1 nor the index 0 would pass.
TEST_F(Discovery, FirstConfigurationIsSetWhateverTheCount)
{
    SimDeviceConfig config = defaultPhoneConfig();
    SimConfiguration third = config.configurations[0];
    third.value = 3;
    SimConfiguration first = config.configurations[0];
    first.value = 1;
    // The second configuration gets an empty alternate setting, so choosing it would show as
    // missing commands as well as a wrong value.
    first.interfaces[0].settings[1].endpoints.clear();  // would not dial
    config.configurations = {third, first};
    auto backend = bus({config});

    std::string out;
    EXPECT_EQ(init(&out), 0);
    EXPECT_EQ(out, "");
    auto setConfig = entries(EntryKind::SetConfiguration);
    ASSERT_EQ(setConfig.size(), 1u);
    EXPECT_EQ(setConfig[0].value, 3);
    // Only one descriptor is fetched although the device has two configurations.
    EXPECT_EQ(callsOf("GetConfigurationDescriptorPtr"), 1);
    EXPECT_EQ(backend->simDevices()[0]->commands(), dialSequence());
}

// Phone A (address 2) meets the failure; phone B (address 3) is handled as usual.
TEST_F(Discovery, DeviceFailuresEndOnlyThatDevice)
{
    const struct {
        const char *name;
        std::vector<Fault> faults;
        // Changes phone A's description for failures that come from the device itself, such as
        // having no configurations; it is empty where a planted fault is enough.
        std::function<void(SimDeviceConfig &)> model;
        // The complete output, to which B adds nothing. With no configurations the count query
        // itself succeeds, so its message carries status 00000000. When the close fails and the
        // release also leaves a reference, only the close message is expected.
        std::string output;
        bool opened;  // A opened, so a close is due
        bool dials;   // A dialled
    } cases[] = {
        {"no plug-in",
         {{"IOCreatePlugInInterfaceForService", 1, kIOReturnNoMemory}},
         nullptr,
         printed::plugInFailed("e0da0009", kNull),
         false,
         false},
        {"no device object",
         {{"QueryInterface", 1, E_NOINTERFACE}},
         nullptr,
         printed::deviceObjectFailed("80000004", kNull),
         false,
         false},
        {"open fails",
         {{"USBDeviceOpen", 1, kIOReturnExclusiveAccess}},
         nullptr,
         printed::openDeviceFailed("e0da0004"),
         false,
         false},
        {"open not permitted",
         {},
         [](SimDeviceConfig &s) { s.openStatus = kIOReturnNotPermitted; },
         printed::openDeviceFailed("e0da0005"),
         false,
         false},
        {"count query fails",
         {{"GetNumberOfConfigurations", 1, kIOReturnNotResponding}},
         nullptr,
         printed::configurationCountFailed("e0da000a"),
         true,
         false},
        {"no configuration",
         {},
         [](SimDeviceConfig &s) { s.configurations.clear(); },
         printed::configurationCountFailed("00000000"),
         true,
         false},
        {"no descriptor",
         {{"GetConfigurationDescriptorPtr", 1, kIOReturnNotFound}},
         nullptr,
         printed::kNoConfigurationDescriptor,
         true,
         false},
        {"configuration not set",
         {{"SetConfiguration", 1, kIOUSBPipeStalled}},
         nullptr,
         printed::kSetConfigurationFailed,
         true,
         false},
        {"no interface iterator",
         {{"CreateInterfaceIterator", 1, kIOReturnNoMemory}},
         nullptr,
         printed::kNoInterfaceIterator,
         true,
         false},
        {"close fails",
         {{"USBDeviceClose", 1, kIOReturnNotResponding}},
         nullptr,
         printed::closeDeviceFailed("e0da000a"),
         true,
         true},
        // Release 1 is the interface's, 2 the device's.
        {"close fails, release leaves references",
         {{"USBDeviceClose", 1, kIOReturnNotResponding}, {"Release", 2, 1}},
         nullptr,
         printed::closeDeviceFailed("e0da000a"),
         true,
         true},
        {"release leaves a reference",
         {{"Release", 2, 1}},
         nullptr,
         printed::releaseDeviceFailed("00000001"),
         true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        SimDeviceConfig a = phoneAt(2);
        if (c.model) c.model(a);
        auto backend = bus({a, phoneAt(3)});
        // A comes first on the bus, so the low call numbers in the table hit A. Each fault strikes
        // one numbered call, which leaves B's later calls of the same kind working.
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        // A failure on a single device does not reach the caller: the entry returns 0 and the
        // printed line is the only sign of it.
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, c.output);
        // A failed close still counts as one entry here, so the close must be tried once and not
        // repeated. Where the open failed, no close may follow.
        EXPECT_EQ(entriesAt(EntryKind::DeviceClose, 2).size(), c.opened ? 1u : 0u);
        // It is all or nothing: 8 is the full dialSequence(), and set-up failures must stop A
        // before the first command.
        EXPECT_EQ(backend->simDevices()[0]->commands().size(), c.dials ? 8u : 0u);
        EXPECT_FALSE(backend->simDevices()[0]->isOpen());
        // The walk goes on with B.
        EXPECT_EQ(backend->simDevices()[1]->commands(), dialSequence());
        EXPECT_EQ(entriesAt(EntryKind::DeviceClose, 3).size(), 1u);
    }
}

// A phone with two interfaces like the default one: interface 0 meets the
// failure, interface 1 still dials.
TEST_F(Discovery, InterfaceFailuresEndOnlyThatInterface)
{
    // The columns trace how far interface 0 got. A failure in GetNumEndpoints call 1 comes before
    // the switch, so altSet is 0; in call 2 it comes after, so altSet is 1. When the first
    // ControlRequest stalls, that one command is still recorded and the rest are not sent, which
    // gives 1 instead of 8, and the interface is closed all the same.
    const struct {
        const char *name;
        std::vector<Fault> faults;
        std::string output;
        bool opened;     // interface 0 opened, so a close is due
        int altSet;      // SetAlternateInterface calls on interface 0
        int commands0;   // commands sent through interface 0
    } cases[] = {
        {"no failure", {}, "", true, 1, 8},
        // Plug-in 1 is the device's, 2 is interface 0's.
        {"no plug-in",
         {{"IOCreatePlugInInterfaceForService", 2, kIOReturnNoMemory}},
         printed::plugInFailed("e0da0009", kNull),
         false,
         0,
         0},
        {"no interface object",
         {{"QueryInterface", 2, E_NOINTERFACE}},
         printed::interfaceObjectFailed("80000004", kNull),
         false,
         0,
         0},
        {"open fails",
         {{"USBInterfaceOpen", 1, kIOReturnExclusiveAccess}},
         printed::openInterfaceFailed("e0da0004"),
         false,
         0,
         0},
        {"endpoint count fails",
         {{"GetNumEndpoints", 1, kIOReturnNotResponding}},
         printed::endpointCountFailed("e0da000a"),
         true,
         0,
         0},
        {"alternate setting fails",
         {{"SetAlternateInterface", 1, kIOReturnNotFound}},
         printed::alternateSettingFailed("e0da000d"),
         true,
         1,
         0},
        {"endpoint count in setting 1 fails",
         {{"GetNumEndpoints", 2, kIOReturnNotResponding}},
         printed::alternateEndpointCountFailed("e0da000a"),
         true,
         1,
         0},
        {"pipe 3 query fails",
         {{"GetPipeProperties", 3, kIOReturnNotResponding}},
         printed::pipePropertiesFailed("3", "e0da000a"),
         true,
         1,
         0},
        {"close fails",
         {{"USBInterfaceClose", 1, kIOReturnNotResponding}},
         printed::closeInterfaceFailed("e0da000a"),
         true,
         1,
         8},
        {"close fails, release leaves references",
         {{"USBInterfaceClose", 1, kIOReturnNotResponding}, {"Release", 1, 2}},
         printed::closeInterfaceFailed("e0da000a"),
         true,
         1,
         8},
        {"release leaves a reference", {{"Release", 1, 1}}, printed::releaseInterfaceFailed("00000001"), true, 1, 8},
        // The exchange's message leaves the line open; the next one continues it.
        {"dial fails, then close fails",
         {{"ControlRequest", 1, kIOUSBPipeStalled}, {"USBInterfaceClose", 1, kIOReturnNotResponding}},
         printed::commandWriteFailed("e0da0006") + printed::closeInterfaceFailed("e0da000a"),
         true,
         1,
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        SimDeviceConfig config = defaultPhoneConfig();
        // Both interfaces sit in the one configuration with interface 0 first, so the first open,
        // close and release of an interface belong to interface 0.
        config.configurations[0].interfaces = {defaultInterface(0), defaultInterface(1)};
        auto backend = bus({config});
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, c.output);

        // Split the transcript at interface 1's open.
        int closes0 = 0, alt0 = 0, commands0 = 0, commands1 = 0;
        // Commands are assigned by their place in the transcript: those before interface 1 is
        // opened count for interface 0, those after it for interface 1. This works because
        // interface 0 is finished before interface 1 is opened.
        bool second = false;
        for (const TranscriptEntry &e : transcript()) {
            if (e.kind == EntryKind::InterfaceOpen && e.interfaceNumber == 1) second = true;
            if (e.kind == EntryKind::InterfaceClose && e.interfaceNumber == 0) ++closes0;
            if (e.kind == EntryKind::AltSetting && e.interfaceNumber == 0) ++alt0;
            if (e.kind == EntryKind::ControlOut) ++(second ? commands1 : commands0);
        }
        EXPECT_EQ(closes0, c.opened ? 1 : 0);
        EXPECT_EQ(alt0, c.altSet);
        EXPECT_EQ(commands0, c.commands0);
        // Interface 1 sends the full sequence in every case, even after interface 0 failed to
        // close or to release.
        EXPECT_EQ(commands1, 8);
        // However interface 0 ended, the device is closed once, not once per interface.
        EXPECT_EQ(entries(EntryKind::DeviceClose).size(), 1u);
    }
}

}  // namespace
