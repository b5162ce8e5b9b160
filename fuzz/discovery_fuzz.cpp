// Discovery, device set-up, interface set-up and the pipe check, on a bus
// made from the input: one to three devices, each with its ids (the phone's,
// the phone's vendor with another product, or any), whether it opens (or is
// busy, denied, gone), up to two configurations with their values, up to
// three interfaces each (numbers may repeat), up to three alternate settings
// each (setting numbers may repeat or be missing), up to seven endpoints each
// (address, direction, type, wMaxPacketSize, interval); the configuration
// descriptor of index 0 may lie (cut short, another bConfigurationValue,
// another wTotalLength); and how the phone answers (whether it speaks the
// protocol at all, its notification endpoint, not-ready notifications, short
// ready notifications, its reply). Sometimes the device listing itself
// fails. Then QuilldialInit dials "0301234" on that bus through the
// simulated devices, the host's report taking every transcript entry.
//
// Checked against a model written here from what the plug-in must do:
// - a device without the phone's vendor and product is never matched,
//   opened or sent anything;
// - on each phone, the interfaces the model accepts (first IN and first OUT
//   pipe of bulk or interrupt type, in setting 0, or in setting 1 when
//   setting 0 has no endpoints, where six pipes are looked at) get the dial
//   sequence: all eight commands when pipe 1 is where the phone notifies, the
//   first alone when it is not, none accepted when the phone does not speak
//   the protocol; every other interface and device gets none;
// - each refusal the plug-in reports prints its reason (open, configuration
//   count, descriptor, configuration value, alternate setting, pipe
//   properties, with the status);
// - the host's outcome is the one the model gives (dialled, failed, no
//   phone, busy, permission denied, the listing failed), and a phone that
//   got no command is said to have sent none;
// - afterwards nothing is open, claimed or held, no foundation object is
//   left alive, the dial string is untouched, the pauses are bounded.
#include "dial/dial_report.h"
#include "dial/terminal_report.h"
#include "fuzz_support.h"
#include "pauses.h"
#include "plugin/Quilldial.h"
#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"
#include "usb/phone_id.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using qd::usb::EndpointInfo;
using qd::usb::SimAltSetting;
using qd::usb::SimConfiguration;
using qd::usb::SimDeviceConfig;
using qd::usb::SimInterface;
using qd::usb::Status;

using fuzzsupport::Input;

constexpr Status st(IOReturn r) { return static_cast<Status>(r); }

const char kDial[] = "0301234";
const std::vector<std::string> kScript = fuzzsupport::dialCommands(kDial);

// How the descriptor of configuration index 0 lies.
struct Lie {
    enum Kind {
        None,
        Cut,
        Value,
        TotalLength
    } kind = None;
    std::size_t keep = 0;     // Cut: the bytes left
    std::uint8_t value = 0;   // Value: bConfigurationValue
    std::uint16_t total = 0;  // TotalLength: wTotalLength
};

// A simulated device whose configuration descriptor of index 0 may lie.
class FuzzDevice : public qd::usb::SimDevice {
public:
    FuzzDevice(SimDeviceConfig config, Lie lie) : SimDevice(std::move(config)), lie_(lie) {}

    Status configurationDescriptor(std::uint8_t index, std::vector<std::uint8_t> *raw) override
    {
        Status s = SimDevice::configurationDescriptor(index, raw);
        if (s != 0 || index != 0) return s;
        // What the simulated device writes: a configuration header with its value.
        check(raw->size() >= 9 && (*raw)[0] == 9 && (*raw)[1] == 2 && (*raw)[5] == config().configurations[0].value);
        check(((*raw)[2] | ((*raw)[3] << 8)) == static_cast<int>(raw->size()));
        switch (lie_.kind) {
        case Lie::None: break;
        case Lie::Cut: raw->resize(std::min(raw->size(), lie_.keep)); break;
        case Lie::Value: (*raw)[5] = lie_.value; break;
        case Lie::TotalLength:
            (*raw)[2] = static_cast<std::uint8_t>(lie_.total & 0xFF);
            (*raw)[3] = static_cast<std::uint8_t>(lie_.total >> 8);
            break;
        }
        return 0;
    }

    const Lie &lie() const { return lie_; }

private:
    Lie lie_;
};

class FuzzBus : public qd::usb::Backend {
public:
    std::string name() const override { return "fuzz"; }
    Status devices(std::vector<std::shared_ptr<qd::usb::Device>> *out) override
    {
        out->clear();
        if (listing != 0) return listing;
        out->assign(list.begin(), list.end());
        return 0;
    }
    std::vector<std::shared_ptr<FuzzDevice>> list;
    Status listing = 0;
};

const std::uint8_t kAddresses[] = {0x81, 0x02, 0x82, 0x01, 0x83, 0x03, 0x84, 0x85};

EndpointInfo readEndpoint(Input &in)
{
    EndpointInfo e;
    std::uint8_t a = in.byte();
    e.address = a < 0xC0 ? kAddresses[a % sizeof kAddresses] : in.byte();
    e.transferType = in.byte() & 3;
    std::uint8_t m = in.byte();
    e.maxPacketSize = m < 0xF0 ? static_cast<std::uint16_t>(8u << (m % 4)) : in.word();
    e.interval = in.byte();
    return e;
}

SimDeviceConfig readDevice(Input &in, Lie *lie)
{
    SimDeviceConfig d;
    switch (in.byte() % 4) {
    case 0:
    case 1: break;  // the phone's ids
    case 2: d.productId = in.word(); break;
    default:
        d.vendorId = in.word();
        d.productId = in.word();
        break;
    }
    std::uint8_t o = in.byte();
    const Status failures[] = {st(kIOReturnExclusiveAccess), st(kIOReturnNotPermitted), st(kIOReturnNoDevice)};
    d.openStatus = o < 0xD0 ? 0 : failures[o % 3];
    const int configurations = in.byte() % 3;
    for (int c = 0; c < configurations; ++c) {
        SimConfiguration conf;
        std::uint8_t v = in.byte();
        conf.value = v < 0xC0 ? 1 : v % 4;
        const int interfaces = in.byte() % 4;
        for (int i = 0; i < interfaces; ++i) {
            SimInterface intf;
            intf.number = in.byte() % 4;
            const int settings = in.byte() % 4;
            for (int s = 0; s < settings; ++s) {
                SimAltSetting set;
                set.alternateSetting = in.byte() % 3;
                const int endpoints = in.byte() % 8;
                for (int e = 0; e < endpoints; ++e)
                    set.endpoints.push_back(readEndpoint(in));
                intf.settings.push_back(set);
            }
            conf.interfaces.push_back(intf);
        }
        d.configurations.push_back(conf);
    }
    std::uint8_t l = in.byte();
    if (l >= 0xC0) {
        lie->kind = static_cast<Lie::Kind>(1 + l % 3);
        lie->keep = in.byte() % 13;
        lie->value = in.byte() % 5;
        lie->total = in.word();
    }
    std::uint8_t p = in.byte();
    d.phone.answers = p < 0xF0;
    std::uint8_t n = in.byte();
    d.phone.notifyEndpoint = n < 0xC0 ? 0x81 : kAddresses[n % sizeof kAddresses];
    d.phone.notReady = in.byte() % 4;
    d.phone.readyLength = 1 + in.byte() % 3;
    std::uint8_t r = in.byte();
    static const char *const replies[] = {"OK\n", "\r\nOK\r\n", "ERROR\n", "", "NO CARRIER\r\n", "OK"};
    if (r < 0xF0) {
        d.phone.defaultReply = replies[r % 6];
    } else {
        d.phone.defaultReply.clear();
        for (int i = in.byte() % 16; i > 0; --i)
            d.phone.defaultReply += static_cast<char>(in.byte());
    }
    d.realTimeouts = false;
    return d;
}

// ---- The model ----

// The reply ends in "OK", line ends, blanks and NULs after it aside.
bool replyOk(const std::string &reply)
{
    std::size_t end = reply.size();
    while (end > 0 && std::memchr("\r\n \t", reply[end - 1], 5) != nullptr)
        --end;
    return end >= 2 && reply.compare(end - 2, 2, "OK") == 0;
}

std::string hex(Status s)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08x", s);
    return b;
}

const SimAltSetting *settingOf(const SimInterface &i, std::uint8_t alt)
{
    for (const SimAltSetting &s : i.settings)
        if (s.alternateSetting == alt) return &s;
    return nullptr;
}

struct Expected {
    std::vector<std::string> lines;                  // refusal lines, in order
    std::vector<std::vector<std::string>> accepted;  // per device: commands it accepts
    std::vector<int> attempts;                       // per device: command requests made
    bool dialled = false;
    int matched = 0, busy = 0, denied = 0, otherOpen = 0, attempted = 0;
};

Expected predict(const FuzzBus &bus)
{
    Expected x;
    x.accepted.resize(bus.list.size());
    x.attempts.resize(bus.list.size());
    if (bus.listing != 0) return x;
    for (std::size_t k = 0; k < bus.list.size(); ++k) {
        const SimDeviceConfig &d = bus.list[k]->config();
        if (d.vendorId != QD_PHONE_VENDOR_ID || d.productId != QD_PHONE_PRODUCT_ID) continue;
        ++x.matched;
        if (d.openStatus != 0) {
            x.lines.push_back("Quilldial: unable to open device. ret = " + hex(d.openStatus));
            if (d.openStatus == st(kIOReturnExclusiveAccess))
                ++x.busy;
            else if (d.openStatus == st(kIOReturnNotPermitted))
                ++x.denied;
            else
                ++x.otherOpen;
            continue;
        }
        if (d.configurations.empty()) {
            x.lines.push_back("Quilldial: unable to obtain the number of configurations. ret = 00000000");
            continue;
        }
        const Lie &lie = bus.list[k]->lie();
        if (lie.kind == Lie::Cut && lie.keep < 9) {
            x.lines.push_back("Quilldial: unable to get config descriptor for index 0");
            continue;
        }
        const std::uint8_t value = lie.kind == Lie::Value ? lie.value : d.configurations[0].value;
        const SimConfiguration *active = nullptr;
        for (const SimConfiguration &c : d.configurations)
            if (c.value == value && !active) active = &c;
        if (value != 0 && !active) {
            x.lines.push_back("Quilldial: unable to set the configuration");
            continue;
        }
        if (value == 0) continue;  // unconfigured: no interfaces
        std::vector<std::uint8_t> seen;
        for (const SimInterface &i : active->interfaces) {
            if (std::find(seen.begin(), seen.end(), i.number) != seen.end()) continue;
            seen.push_back(i.number);
            const SimAltSetting *s = settingOf(i, 0);
            std::vector<EndpointInfo> eps = s ? s->endpoints : std::vector<EndpointInfo>{};
            std::size_t scan = eps.size();
            if (eps.empty()) {
                const SimAltSetting *one = settingOf(i, 1);
                if (!one) {
                    x.lines.push_back("Quilldial: unable to set alternate interface 1. ret = " +
                                      hex(st(kIOReturnNotFound)));
                    continue;
                }
                eps = one->endpoints;
                scan = 6;
            }
            int inPipe = 0, outPipe = 0;
            bool failed = false;
            for (std::size_t p = 1; p <= scan; ++p) {
                if (p > eps.size()) {
                    x.lines.push_back("Quilldial: Unable to get USB pipe properties for pipe " + std::to_string(p) +
                                      ", err = " + hex(st(kIOReturnBadArgument)));
                    failed = true;
                    break;
                }
                const EndpointInfo &e = eps[p - 1];
                if (e.transferType != 2 && e.transferType != 3) continue;
                if ((e.address & 0x80) && !inPipe)
                    inPipe = static_cast<int>(p);
                else if (!(e.address & 0x80) && !outPipe)
                    outPipe = static_cast<int>(p);
            }
            if (failed || !inPipe || !outPipe) continue;
            // The exchange reads pipe 1 for the phone's notifications.
            const EndpointInfo &first = eps[0];
            const bool notified = (first.address & 0x80) && first.transferType != 0 &&
                                  first.address == d.phone.notifyEndpoint;
            if (!d.phone.answers) {
                x.attempts[k] += 1;
            } else if (!notified) {
                x.attempts[k] += 1;
                x.accepted[k].push_back(kScript[0]);
            } else {
                x.attempts[k] += 8;
                x.accepted[k].insert(x.accepted[k].end(), kScript.begin(), kScript.end());
                // A ready notification of one byte leaves the length byte
                // the buffer held: a not-ready notification's 0, or the
                // command's second character, more than any reply here.
                const bool empty = d.phone.readyLength == 1 && d.phone.notReady > 0;
                if (!empty && replyOk(d.phone.defaultReply)) x.dialled = true;
            }
            x.attempted += x.attempts[k] > 0;
        }
    }
    return x;
}

// Standard output, where the plug-in prints, read back after each input.
std::FILE *gOut = nullptr;
std::FILE *gQuiet = nullptr;

std::string takeOutput()
{
    std::fflush(stdout);
    std::string text;
    std::rewind(gOut);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, gOut)) > 0)
        text.append(buf, n);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gOut = std::tmpfile();
    gQuiet = std::fopen("/dev/null", "w");
    if (!gOut || !gQuiet) std::abort();
    stdout = gOut;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    auto bus = std::make_shared<FuzzBus>();
    const int devices = 1 + in.byte() % 3;
    for (int i = 0; i < devices; ++i) {
        Lie lie;
        SimDeviceConfig d = readDevice(in, &lie);
        d.bus = 1;
        d.address = static_cast<std::uint8_t>(2 + i);
        bus->list.push_back(std::make_shared<FuzzDevice>(d, lie));
    }
    if (in.byte() >= 0xF8) bus->listing = st(kIOReturnNoMemory);
    const Expected want = predict(*bus);

    const long objects = qd::liveObjectCount();
    qd::calls::reset();
    qd::usb::setDeviceFilter({});
    qd::usb::setBackend(bus);
    qd::usb::resetTotals();
    qd::usb::clearTranscript();
    std::FILE *err = stderr;
    stderr = gQuiet;
    qd::host::DialReport report;
    qd::host::TerminalReport terminal(false);
    qd::usb::setTranscriptSink([&](const qd::usb::TranscriptEntry &e) { terminal.usb(e, report.onEntry(e)); });
    std::fflush(stdout);
    std::rewind(gOut);
    check(ftruncate(fileno(gOut), 0) == 0);
    std::memset(dialNumCString, 0, sizeof dialNumCString);
    std::strcpy(dialNumCString, kDial);
    qdtest::clearPauses();

    (void)QuilldialInit();

    qd::usb::setTranscriptSink({});
    const std::string printed = takeOutput();
    const std::vector<qd::usb::TranscriptEntry> wire = qd::usb::transcript();
    const qd::usb::Counters totals = qd::usb::counters();
    if (totals.lookupFailure != 0) report.listingFailed(totals.lookupFailure);
    const qd::host::Outcome outcome = report.outcome();
    const std::string closing = qd::host::closingLine(report.result(kDial));
    stderr = err;

    check(std::strcmp(dialNumCString, kDial) == 0);
    check(totals.nothingLive());
    check(totals.lookupFailure == bus->listing);

    // Commands: exactly what the model says, device by device.
    for (std::size_t k = 0; k < bus->list.size(); ++k) {
        const FuzzDevice &d = *bus->list[k];
        check(!d.isOpen() && d.claimedInterfaces().empty());
        check(d.commands() == want.accepted[k]);
        int attempts = 0;
        bool touched = false;
        for (const qd::usb::TranscriptEntry &e : wire) {
            if (e.bus != d.config().bus || e.address != d.config().address) continue;
            touched = true;
            if (e.kind == qd::usb::EntryKind::ControlOut) ++attempts;
        }
        check(attempts == want.attempts[k]);
        const bool phone = d.vendorId() == QD_PHONE_VENDOR_ID && d.productId() == QD_PHONE_PRODUCT_ID;
        if (!phone || bus->listing != 0) check(!touched);
    }

    // Each refusal printed its reason, in order.
    std::size_t at = 0;
    for (const std::string &line : want.lines) {
        at = printed.find(line, at);
        check(at != std::string::npos);
        at += line.size();
    }

    // The host's outcome.
    using qd::host::Outcome;
    Outcome expected;
    if (want.dialled)
        expected = Outcome::Dialled;
    else if (bus->listing != 0)
        expected = Outcome::ListingFailed;
    else if (want.attempted > 0)
        expected = Outcome::Failed;
    else if (want.matched == 0)
        expected = Outcome::NoPhone;
    else if (want.busy > 0 && want.otherOpen == 0)
        expected = Outcome::Busy;
    else if (want.denied > 0 && want.otherOpen == 0)
        expected = Outcome::PermissionDenied;
    else
        expected = Outcome::Failed;
    check(outcome == expected);
    if (expected == Outcome::Failed && want.attempted == 0 && want.otherOpen == 0 && want.busy == 0 && want.denied == 0)
        check(closing.rfind("dial failed: no command was sent", 0) == 0);
    if (expected == Outcome::Busy) check(closing.find("in use by another program") != std::string::npos);

    // Per command: 10 ms after sending, at most 5 s of polling, 200 ms after
    // the reply; 300 ms before each dial command.
    unsigned long long paused = 0;
    for (useconds_t p : qdtest::pauses())
        paused += p;
    int sent = 0;
    for (int a : want.attempts)
        sent += a;
    check(paused <= sent * (10000ull + 5010000ull + 200000ull) + sent * 300000ull);

    qd::usb::setBackend(nullptr);
    qd::usb::clearTranscript();
    qd::calls::reset();
    check(qd::liveObjectCount() == objects);
    return 0;
}
