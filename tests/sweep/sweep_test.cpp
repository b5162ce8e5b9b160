// The fault sweep of the dial path. A clean dial on two phones of two
// interfaces each is recorded; then every (operation, Nth call) pair of its
// call log is made to fail in turn, and each run must print exactly the line
// that the failing call calls for, give back everything it obtained, go on
// with the next interface or device, and dial on every interface the failure
// did not reach.
//
// The pairs come from the clean run's log, so a platform call added to the
// path is swept without being listed here; one that has no expectation below
// fails the sweep by name.
#include "dial_support.h"
#include "pauses.h"
#include "plugin_lines.h"

#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace printed = qdtest::printed;

using namespace qd::usb;
using namespace dialtest;

namespace {

constexpr std::uint32_t kFault = 0xE0DA7E57;  // not a status the services ever give
constexpr int kDevices = 2;
constexpr int kInterfaces = 2;
constexpr int kCommands = 8;  // seven set-up commands and the dial command
const std::uint8_t kAddress[kDevices] = {2, 3};
const char kDialString[] = "0301234";

const std::vector<std::string> &dialSequence()
{
    static const std::vector<std::string> s = {"ATZ\n",       "AT^SGCI=1\n",  "AT^SAPD=0\n", "AT^SAPD=10\n",
                                               "AT^SGACI?\n", "AT1^SCTP=1\n", "AT1+VLS=7\n", "AT1D0301234\n"};
    return s;
}

// Where one call of the clean run sits in the walk.
enum class Scope { Entry, DeviceWalk, Device, InterfaceWalk, Interface, Exchange };

struct Site {
    std::string op;
    int nth = 0;                  // among all calls of op
    Scope scope = Scope::Entry;
    int device = -1;              // 0 or 1, in bus order
    int interface = -1;           // 0 or 1, in walk order
    int ordinal = 0;              // among the calls of op within its scope (endpoint query 1 or 2, pipe n, ...)
    int walkStep = 0;             // IOIteratorNext: 1 for the first item, count + 1 for the end
    int exchange = 0;             // 1 to 8 within the sequence
    bool inRequest = false;       // ControlRequest: the reply's fetch
};

std::string describe(const Site &s)
{
    std::ostringstream o;
    o << s.op << " #" << s.nth;
    if (s.device >= 0) o << ", device " << s.device;
    if (s.interface >= 0) o << ", interface " << s.interface;
    if (s.scope == Scope::Exchange) o << ", exchange " << s.exchange << (s.inRequest ? " (in)" : "");
    if (s.walkStep) o << ", walk step " << s.walkStep;
    return o.str();
}

// Places every call of the clean log in the walk: entry, device, interface or
// exchange, and which one. Fails the test when the log does not have the
// shape of a clean dial on this bus.
std::vector<Site> placeCalls(const std::vector<std::string> &log)
{
    std::vector<Site> sites;
    std::map<std::string, int> total;
    std::map<std::pair<Scope, std::string>, int> inScope;  // restarts with each device or interface
    bool inDevice = false, inInterface = false;
    int device = -1, interface = -1, exchange = 0, deviceSteps = 0, interfaceSteps = 0;
    bool awaitingReply = false;

    auto restart = [&](Scope scope) {
        for (auto it = inScope.begin(); it != inScope.end();)
            it = it->first.first == scope ? inScope.erase(it) : std::next(it);
    };

    for (const std::string &op : log) {
        Site s;
        s.op = op;
        s.nth = ++total[op];
        if (op == "IOCreatePlugInInterfaceForService" && !inDevice) {
            inDevice = true;
            ++device;
            interface = -1;
            interfaceSteps = 0;
            restart(Scope::Device);
        } else if (op == "IOCreatePlugInInterfaceForService") {
            inInterface = true;
            ++interface;
            exchange = 0;
            restart(Scope::Interface);
        }

        if (op == "IOIteratorNext") {
            s.scope = inDevice ? Scope::InterfaceWalk : Scope::DeviceWalk;
            s.walkStep = inDevice ? ++interfaceSteps : ++deviceSteps;
        } else if (op == "ControlRequest" || op == "ReadPipe") {
            s.scope = Scope::Exchange;
            if (op == "ControlRequest") {
                s.inRequest = awaitingReply;
                if (!awaitingReply) ++exchange;
                awaitingReply = !awaitingReply;
            }
            s.exchange = exchange;
        } else if (inInterface) {
            s.scope = Scope::Interface;
        } else if (inDevice) {
            s.scope = Scope::Device;
        } else {
            s.scope = Scope::Entry;
        }
        s.device = s.scope == Scope::Entry || s.scope == Scope::DeviceWalk ? -1 : device;
        s.interface = s.scope == Scope::Interface || s.scope == Scope::Exchange ? interface : -1;
        s.ordinal = ++inScope[{s.scope == Scope::Exchange ? Scope::Interface : s.scope, op}];

        if (op == "Release" && inInterface) inInterface = false;
        else if (op == "Release" && inDevice) inDevice = false;
        sites.push_back(s);
    }

    // The clean run: both phones, both interfaces each, a whole sequence on each.
    EXPECT_EQ(device + 1, kDevices);
    EXPECT_EQ(deviceSteps, kDevices + 1);
    EXPECT_EQ(total["ControlRequest"], 2 * kCommands * kDevices * kInterfaces);
    EXPECT_EQ(total["USBInterfaceOpen"], kDevices * kInterfaces);
    EXPECT_FALSE(inDevice || inInterface || awaitingReply);
    return sites;
}

// What one faulted run must show.
struct Expected {
    std::string output;
    SInt32 result = 0;
    // Commands that reached each interface of each phone, and whether its sequence ran to its end.
    std::array<std::array<int, kInterfaces>, kDevices> commands{};
    std::array<std::array<bool, kInterfaces>, kDevices> dialled{};
};

Expected expectationFor(const Site &s)
{
    Expected e;
    for (auto &d : e.commands) d.fill(kCommands);
    for (auto &d : e.dialled) d.fill(true);
    // Phones from this one on are not handled.
    auto noDevice = [&](int from) {
        for (int d = from; d < kDevices; ++d) {
            e.commands[d].fill(0);
            e.dialled[d].fill(false);
        }
    };
    // Interfaces of phone d from this one on send nothing.
    auto noInterface = [&](int d, int from) {
        for (int i = from; i < kInterfaces; ++i) {
            e.commands[d][i] = 0;
            e.dialled[d][i] = false;
        }
    };
    // The sequence on this interface stops at its exchange, after sent commands.
    auto stopsAt = [&](int sent) {
        e.commands[s.device][s.interface] = sent;
        e.dialled[s.device][s.interface] = false;
    };
    // The failure ends the phone or interface in hand before any command.
    auto endsItsScope = [&] {
        if (s.scope == Scope::Device) {
            e.commands[s.device].fill(0);
            e.dialled[s.device].fill(false);
        } else if (s.scope == Scope::Interface) {
            e.commands[s.device][s.interface] = 0;
            e.dialled[s.device][s.interface] = false;
        } else {
            ADD_FAILURE() << describe(s) << " is neither a phone's nor an interface's call";
        }
    };
    const std::string st = hex8(kFault);
    const std::string null = pointerText(nullptr);
    const bool onDevice = s.scope == Scope::Device;
    const std::string &op = s.op;

    if (op == "IOMasterPort") {
        e.output = printed::masterPortFailed(st);
        e.result = static_cast<SInt32>(kFault);
        noDevice(0);
    } else if (op == "IOServiceMatching") {
        e.output = printed::kNoMatchingDictionary;
        e.result = -1;
        noDevice(0);
    } else if (op == "CFNumberCreate" && s.scope == Scope::Entry) {
        e.output = s.ordinal == 1 ? printed::kNoVendorNumber : printed::kNoProductNumber;
        e.result = -1;
        noDevice(0);
    } else if (op == "IOServiceGetMatchingServices") {
        noDevice(0);  // its status is not tested: nothing to walk
    } else if (op == "IOIteratorNext" && s.scope == Scope::DeviceWalk) {
        noDevice(s.walkStep - 1);  // the walk ends early; at its end step nothing changes
    } else if (op == "IOIteratorNext") {
        noInterface(s.device, s.walkStep - 1);
    } else if (op == "IOObjectRelease" || op == "IODestroyPlugInInterface" || op == "mach_port_deallocate") {
        // Clean-up whose result is not looked at: no line, nothing else changes.
    } else if (op == "IOCreatePlugInInterfaceForService") {
        e.output = printed::plugInFailed(st, null);
        endsItsScope();
    } else if (op == "QueryInterface") {
        e.output = onDevice ? printed::deviceObjectFailed(st, null) : printed::interfaceObjectFailed(st, null);
        endsItsScope();
    } else if (op == "USBDeviceOpen") {
        e.output = printed::openDeviceFailed(st);
        endsItsScope();
    } else if (op == "GetNumberOfConfigurations") {
        e.output = printed::configurationCountFailed(st);
        endsItsScope();
    } else if (op == "GetConfigurationDescriptorPtr") {
        e.output = printed::kNoConfigurationDescriptor;
        endsItsScope();
    } else if (op == "SetConfiguration") {
        e.output = printed::kSetConfigurationFailed;
        endsItsScope();
    } else if (op == "CreateInterfaceIterator") {
        e.output = printed::kNoInterfaceIterator;
        endsItsScope();
    } else if (op == "USBDeviceClose") {
        e.output = printed::closeDeviceFailed(st);
    } else if (op == "Release") {
        e.output = onDevice ? printed::releaseDeviceFailed(st) : printed::releaseInterfaceFailed(st);
    } else if (op == "USBInterfaceOpen") {
        e.output = printed::openInterfaceFailed(st);
        endsItsScope();
    } else if (op == "GetNumEndpoints") {
        e.output = s.ordinal == 1 ? printed::endpointCountFailed(st) : printed::alternateEndpointCountFailed(st);
        endsItsScope();
    } else if (op == "SetAlternateInterface") {
        e.output = printed::alternateSettingFailed(st);
        endsItsScope();
    } else if (op == "GetPipeProperties") {
        e.output = printed::pipePropertiesFailed(std::to_string(s.ordinal), st);
        endsItsScope();
    } else if (op == "USBInterfaceClose") {
        e.output = printed::closeInterfaceFailed(st);
    } else if (op == "ControlRequest" && !s.inRequest) {
        e.output = printed::commandWriteFailed(st);  // the line stays open
        stopsAt(s.exchange - 1);
    } else if (op == "ControlRequest") {
        e.output = printed::replyReadFailed(st);
        stopsAt(s.exchange);
    } else if (op == "ReadPipe") {
        e.output = printed::notificationReadFailed(st);
        stopsAt(s.exchange);
    } else {
        ADD_FAILURE() << "no expectation for a failure of " << describe(s);
    }
    return e;
}

// What one run showed, from the transcript: per phone and interface the
// commands that reached the phone, and the sequences whose dial command was answered.
struct Seen {
    std::array<std::array<std::vector<std::string>, kInterfaces>, kDevices> commands{};
    std::array<std::array<bool, kInterfaces>, kDevices> dialled{};
};

Seen seenOnTheWire()
{
    Seen seen;
    std::map<std::uint8_t, int> interfaceOf;  // phone address -> interface opened last
    std::map<std::uint8_t, bool> dialPending;
    auto deviceOf = [](std::uint8_t address) {
        for (int d = 0; d < kDevices; ++d)
            if (kAddress[d] == address) return d;
        ADD_FAILURE() << "traffic to an unknown address " << int(address);
        return 0;
    };
    for (const TranscriptEntry &e : transcript()) {
        if (e.kind == EntryKind::InterfaceOpen && e.status == 0) interfaceOf[e.address] = e.interfaceNumber;
        const int d = deviceOf(e.address);
        const int i = interfaceOf[e.address];
        if (e.kind == EntryKind::ControlOut) {
            dialPending[e.address] = false;
            if (e.planned || e.status != 0) continue;
            const std::string command = text(e.data);
            seen.commands[d][i].push_back(command);
            dialPending[e.address] = command.rfind("AT1D", 0) == 0;
        }
        if (e.kind == EntryKind::ControlIn && e.status == 0 && !e.planned && dialPending[e.address])
            seen.dialled[d][i] = true;
    }
    return seen;
}

class Sweep : public DialTest {
protected:
    // A fresh bus, log, transcript and totals.
    void fresh()
    {
        auto backend = std::make_shared<SimBackend>();
        for (std::uint8_t address : kAddress) {
            SimDeviceConfig config = defaultPhoneConfig();
            config.address = address;
            config.configurations[0].interfaces = {defaultInterface(0), defaultInterface(1)};
            backend->addDevice(config);
        }
        setBackend(backend);
        qd::calls::reset();
        qd::calls::setRecording(true);
        clearTranscript();
        resetTotals();
        std::memset(atCommand, 0, sizeof atCommand);
        std::memset(dialNumCString, 0, sizeof dialNumCString);
        std::strcpy(dialNumCString, kDialString);
    }

    SInt32 dial(std::string *out)
    {
        SInt32 result = 12345;
        *out = captureStdout([&] { result = QuilldialInit(); });
        return result;
    }
};

TEST_F(Sweep, EveryCallOfACleanDialFailsInTurn)
{
    fresh();
    const long objectsAtStart = qd::liveObjectCount();
    std::string cleanOut;
    ASSERT_EQ(dial(&cleanOut), 0);
    ASSERT_EQ(cleanOut, "");
    EXPECT_EQ(qd::liveObjectCount(), objectsAtStart);
    EXPECT_TRUE(counters().nothingLive());
    const std::vector<std::string> cleanLog = qd::calls::log();
    const std::vector<Site> sites = placeCalls(cleanLog);
    ASSERT_FALSE(HasFailure()) << "the clean run is not a dial on two phones of two interfaces each";
    // A scenario file can plan a fault on each of them.
    for (const std::string &op : std::set<std::string>(cleanLog.begin(), cleanLog.end())) {
        std::string error;
        EXPECT_NE(parseScenario("{\"failures\": [{\"op\": \"" + op + "\", \"status\": 1}]}", &error), nullptr)
            << op << ": " << error;
    }
    {
        Seen clean = seenOnTheWire();
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < kInterfaces; ++i) {
                EXPECT_EQ(clean.commands[d][i], dialSequence());
                EXPECT_TRUE(clean.dialled[d][i]);
            }
        // 10 ms after each out request, 10 ms after the read, 200 ms after the reply; 300 ms before dialling.
        EXPECT_EQ(qdtest::pauses().size(), static_cast<std::size_t>(kDevices * kInterfaces * (3 * kCommands + 1)));
    }

    for (const Site &site : sites) {
        SCOPED_TRACE(describe(site));
        fresh();
        qd::calls::planFault(site.op, site.nth, kFault);
        const Expected want = expectationFor(site);

        const long objectsBefore = qd::liveObjectCount();
        std::string out;
        const SInt32 result = dial(&out);
        EXPECT_EQ(out, want.output);
        EXPECT_EQ(result, want.result);

        // The fault was met.
        const auto log = qd::calls::log();
        EXPECT_GE(std::count(log.begin(), log.end(), site.op), site.nth);

        // Everything obtained was given back; nothing was freed while still open.
        const Counters c = counters();
        EXPECT_TRUE(c.nothingLive()) << "handles " << c.handles() << ", plug-ins " << c.plugIns << ", objects "
                                     << c.objects << ", references " << c.objectReferences << ", open devices "
                                     << c.openDevices << ", claimed interfaces " << c.claimedInterfaces << ", ports "
                                     << c.ports;
        EXPECT_EQ(c.closedOnFree, 0);
        EXPECT_EQ(qd::liveObjectCount(), objectsBefore);

        // The walk went on: each interface got the commands the failure left it, from the first
        // one, and the sequences the failure did not reach ran to their end.
        const Seen seen = seenOnTheWire();
        for (int d = 0; d < kDevices; ++d)
            for (int i = 0; i < kInterfaces; ++i) {
                SCOPED_TRACE("device " + std::to_string(d) + ", interface " + std::to_string(i));
                const auto &all = dialSequence();
                EXPECT_EQ(seen.commands[d][i],
                          std::vector<std::string>(all.begin(), all.begin() + want.commands[d][i]));
            }
        EXPECT_EQ(seen.dialled, want.dialled);
    }
    RecordProperty("pairs", static_cast<int>(sites.size()));
    std::cerr << "fault sweep: " << sites.size() << " (operation, occurrence) pairs\n";
}

}  // namespace
