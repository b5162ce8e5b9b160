// Phone discovery, device set-up and interface set-up on the simulated bus:
// the walk's calls in order, each failure's line and what is given back, and
// the walk going on after it.
#include "dial_support.h"
#include "pauses.h"

#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace qd::usb;
using namespace dialtest;

namespace {

const std::string kNull = pointerText(nullptr);

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        startRecording();
        std::memset(atCommand, 0, sizeof atCommand);
        std::memset(dialNumCString, 0, sizeof dialNumCString);
        std::strcpy(dialNumCString, "0301234");
        liveObjects_ = qd::liveObjectCount();
    }

    void TearDown() override { stopRecording(); }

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
        SInt32 result = 12345;
        *out = captureStdout([&] { result = QuilldialInit(); });
        Counters c = counters();
        EXPECT_TRUE(c.nothingLive());
        EXPECT_EQ(c.closedOnFree, 0);  // every open device and interface was closed before its release
        EXPECT_EQ(qd::liveObjectCount(), liveObjects_);
        return result;
    }

    long liveObjects_ = 0;
};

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

std::vector<std::string> dialSequence()
{
    return {"ATZ\n",         "AT^SGCI=1\n",  "AT^SAPD=0\n", "AT^SAPD=10\n",
            "AT^SGACI?\n",   "AT1^SCTP=1\n", "AT1+VLS=7\n", "AT1D0301234\n"};
}

std::vector<std::string> callLogWithoutTraffic()
{
    std::vector<std::string> out;
    for (const std::string &op : qd::calls::log())
        if (op != "ControlRequest" && op != "ReadPipe") out.push_back(op);
    return out;
}

TEST_F(Discovery, DefaultPhoneIsSetUpAndDialsOnce)
{
    auto backend = bus({defaultPhoneConfig()});
    std::string out;
    EXPECT_EQ(init(&out), 0);
    EXPECT_EQ(out, "");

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
    auto setConfig = entries(EntryKind::SetConfiguration);
    ASSERT_EQ(setConfig.size(), 1u);
    EXPECT_EQ(setConfig[0].value, 1);
    auto alt = entries(EntryKind::AltSetting);
    ASSERT_EQ(alt.size(), 1u);
    EXPECT_EQ(alt[0].value, 1);
    EXPECT_EQ(commandBuffer(), std::string(sizeof atCommand, '\0'));
    Counters c = counters();
    EXPECT_EQ(c.portsObtained, 1);
    EXPECT_EQ(c.devicesOpened, 1);
    EXPECT_EQ(c.interfacesClaimed, 1);
}

TEST_F(Discovery, NothingToWalk)
{
    SimDeviceConfig wrongProduct = defaultPhoneConfig();
    wrongProduct.productId = 0x0023;
    SimDeviceConfig wrongVendor = defaultPhoneConfig();
    wrongVendor.vendorId = 0x0682;
    wrongVendor.address = 3;
    const struct {
        const char *name;
        std::vector<SimDeviceConfig> devices;
        std::vector<Fault> faults;
        IOReturn enumeration;
    } cases[] = {
        {"empty bus", {}, {}, 0},
        {"other product, other vendor", {wrongProduct, wrongVendor}, {}, 0},
        {"lookup fails", {defaultPhoneConfig()}, {{"IOServiceGetMatchingServices", 1, kIOReturnNoMemory}}, 0},
        {"bus cannot be listed", {defaultPhoneConfig()}, {}, kIOReturnNotPermitted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        auto backend = bus(c.devices);
        backend->setEnumerationStatus(static_cast<Status>(c.enumeration));
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(qd::calls::log().back(), "mach_port_deallocate");
        EXPECT_EQ(callsOf("IOCreatePlugInInterfaceForService"), 0);
        EXPECT_TRUE(entries(EntryKind::DeviceMatched).empty());
        for (const auto &d : backend->simDevices()) EXPECT_TRUE(d->commands().empty());
        EXPECT_EQ(counters().portsObtained, 1);
    }
}

TEST_F(Discovery, EntryFailuresGiveBackWhatIsHeld)
{
    const struct {
        const char *name;
        Fault fault;
        SInt32 result;
        std::string output;
    } cases[] = {
        {"no master port", {"IOMasterPort", 1, kIOReturnNotPermitted}, static_cast<SInt32>(kIOReturnNotPermitted),
         "Quilldial: could not create master port, err = e0da0005\n"},
        {"no matching dictionary", {"IOServiceMatching", 1, 1}, -1,
         "Quilldial: could not create matching dictionary\n"},
        {"no vendor number", {"CFNumberCreate", 1, 1}, -1, "Quilldial: could not create CFNumberRef for vendor\n"},
        {"no product number", {"CFNumberCreate", 2, 1}, -1, "Quilldial: could not create CFNumberRef for product\n"},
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
        const bool gotPort = c.fault.op != std::string("IOMasterPort");
        EXPECT_EQ(counters().portsObtained, gotPort ? 1 : 0);
        EXPECT_EQ(callsOf("mach_port_deallocate"), gotPort ? 1 : 0);
        if (!gotPort) {
            EXPECT_EQ(callsOf("IOServiceMatching"), 0);
        }
    }
}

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
    const std::set<EntryKind> shown{EntryKind::DeviceMatched, EntryKind::DeviceOpen, EntryKind::SetConfiguration,
                                    EntryKind::InterfaceOpen, EntryKind::InterfaceClose, EntryKind::DeviceClose};
    for (const TranscriptEntry &e : transcript())
        if (shown.count(e.kind)) walk.emplace_back(e.kind, e.address);
    using K = EntryKind;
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

TEST_F(Discovery, FirstConfigurationIsSetWhateverTheCount)
{
    SimDeviceConfig config = defaultPhoneConfig();
    SimConfiguration third = config.configurations[0];
    third.value = 3;
    SimConfiguration first = config.configurations[0];
    first.value = 1;
    first.interfaces[0].settings[1].endpoints.clear();  // would not dial
    config.configurations = {third, first};
    auto backend = bus({config});

    std::string out;
    EXPECT_EQ(init(&out), 0);
    EXPECT_EQ(out, "");
    auto setConfig = entries(EntryKind::SetConfiguration);
    ASSERT_EQ(setConfig.size(), 1u);
    EXPECT_EQ(setConfig[0].value, 3);
    EXPECT_EQ(callsOf("GetConfigurationDescriptorPtr"), 1);
    EXPECT_EQ(backend->simDevices()[0]->commands(), dialSequence());
}

// Phone A (address 2) meets the failure; phone B (address 3) is handled as usual.
TEST_F(Discovery, DeviceFailuresEndOnlyThatDevice)
{
    const struct {
        const char *name;
        std::vector<Fault> faults;
        std::function<void(SimDeviceConfig &)> model;
        std::string output;
        bool opened;  // A opened, so a close is due
        bool dials;   // A dialled
    } cases[] = {
        {"no plug-in",
         {{"IOCreatePlugInInterfaceForService", 1, kIOReturnNoMemory}},
         nullptr,
         "Quilldial: unable to create plugin. ret = e0da0009, iodev = " + kNull + "\n",
         false,
         false},
        {"no device object",
         {{"QueryInterface", 1, E_NOINTERFACE}},
         nullptr,
         "Quilldial: unable to create a device interface. ret = 80000004, dev = " + kNull + "\n",
         false,
         false},
        {"open fails",
         {{"USBDeviceOpen", 1, kIOReturnExclusiveAccess}},
         nullptr,
         "Quilldial: unable to open device. ret = e0da0004\n",
         false,
         false},
        {"open not permitted",
         {},
         [](SimDeviceConfig &s) { s.openStatus = kIOReturnNotPermitted; },
         "Quilldial: unable to open device. ret = e0da0005\n",
         false,
         false},
        {"count query fails",
         {{"GetNumberOfConfigurations", 1, kIOReturnNotResponding}},
         nullptr,
         "Quilldial: unable to obtain the number of configurations. ret = e0da000a\n",
         true,
         false},
        {"no configuration",
         {},
         [](SimDeviceConfig &s) { s.configurations.clear(); },
         "Quilldial: unable to obtain the number of configurations. ret = 00000000\n",
         true,
         false},
        {"no descriptor",
         {{"GetConfigurationDescriptorPtr", 1, kIOReturnNotFound}},
         nullptr,
         "Quilldial: unable to get config descriptor for index 0\n",
         true,
         false},
        {"configuration not set",
         {{"SetConfiguration", 1, kIOUSBPipeStalled}},
         nullptr,
         "Quilldial: unable to set the configuration\n",
         true,
         false},
        {"no interface iterator",
         {{"CreateInterfaceIterator", 1, kIOReturnNoMemory}},
         nullptr,
         "Quilldial: unable to create interface iterator\n",
         true,
         false},
        {"close fails",
         {{"USBDeviceClose", 1, kIOReturnNotResponding}},
         nullptr,
         "Quilldial: error closing device - e0da000a\n",
         true,
         true},
        // Release 1 is the interface's, 2 the device's.
        {"close fails, release leaves references",
         {{"USBDeviceClose", 1, kIOReturnNotResponding}, {"Release", 2, 1}},
         nullptr,
         "Quilldial: error closing device - e0da000a\n",
         true,
         true},
        {"release leaves a reference",
         {{"Release", 2, 1}},
         nullptr,
         "Quilldial: error releasing device - 00000001\n",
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
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(entriesAt(EntryKind::DeviceClose, 2).size(), c.opened ? 1u : 0u);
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
        {"no plug-in", {{"IOCreatePlugInInterfaceForService", 2, kIOReturnNoMemory}},
         "Quilldial: unable to create plugin. ret = e0da0009, iodev = " + kNull + "\n", false, 0, 0},
        {"no interface object", {{"QueryInterface", 2, E_NOINTERFACE}},
         "Quilldial: unable to create a device interface. ret = 80000004, intf = " + kNull + "\n", false, 0, 0},
        {"open fails", {{"USBInterfaceOpen", 1, kIOReturnExclusiveAccess}},
         "Quilldial: unable to open interface. ret = e0da0004\n", false, 0, 0},
        {"endpoint count fails", {{"GetNumEndpoints", 1, kIOReturnNotResponding}},
         "Quilldial: unable to get number of endpoints. ret = e0da000a\n", true, 0, 0},
        {"alternate setting fails", {{"SetAlternateInterface", 1, kIOReturnNotFound}},
         "Quilldial: unable to set alternate interface 1. ret = e0da000d\n", true, 1, 0},
        {"endpoint count in setting 1 fails", {{"GetNumEndpoints", 2, kIOReturnNotResponding}},
         "Quilldial: unable to get number of endpoints - alt setting 1. ret = e0da000a\n", true, 1, 0},
        {"pipe 3 query fails", {{"GetPipeProperties", 3, kIOReturnNotResponding}},
         "Quilldial: Unable to get USB pipe properties for pipe 3, err = e0da000a\n", true, 1, 0},
        {"close fails", {{"USBInterfaceClose", 1, kIOReturnNotResponding}},
         "Quilldial: unable to close interface. ret = e0da000a\n", true, 1, 8},
        {"close fails, release leaves references",
         {{"USBInterfaceClose", 1, kIOReturnNotResponding}, {"Release", 1, 2}},
         "Quilldial: unable to close interface. ret = e0da000a\n", true, 1, 8},
        {"release leaves a reference", {{"Release", 1, 1}}, "Quilldial: unable to release interface. ret = 00000001\n",
         true, 1, 8},
        // The exchange's message leaves the line open; the next one continues it.
        {"dial fails, then close fails",
         {{"ControlRequest", 1, kIOUSBPipeStalled}, {"USBInterfaceClose", 1, kIOReturnNotResponding}},
         "Error: ControlRequest write failed, err e0da0006Quilldial: unable to close interface. ret = e0da000a\n",
         true, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qd::calls::reset();
        clearTranscript();
        resetTotals();
        SimDeviceConfig config = defaultPhoneConfig();
        config.configurations[0].interfaces = {defaultInterface(0), defaultInterface(1)};
        auto backend = bus({config});
        for (const Fault &f : c.faults) qd::calls::planFault(f.op, f.nth, static_cast<std::uint32_t>(f.status));

        std::string out;
        EXPECT_EQ(init(&out), 0);
        EXPECT_EQ(out, c.output);

        // Split the transcript at interface 1's open.
        int closes0 = 0, alt0 = 0, commands0 = 0, commands1 = 0;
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
        EXPECT_EQ(commands1, 8);
        EXPECT_EQ(entries(EntryKind::DeviceClose).size(), 1u);
    }
}

}  // namespace
