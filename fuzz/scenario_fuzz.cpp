// A scenario file, read, walked and dialled on. Each scenario that reads is
// put on the bus with its planned faults and timeouts applied (reads that
// time out return at once; pauses are recorded, not slept), every device is
// walked through the USB services (opened, configured, its interfaces
// claimed and their pipes listed in every setting, all given back), and then
// the plug-in dials "0301234" on it, driving each simulated phone's side of
// the protocol.
//
// Checked: a reason for every refusal; after the walk and after the dial
// nothing is held and no foundation object is left alive; only a device with
// the phone's vendor and product ids receives commands; on each device the
// commands come as runs that each begin with the first set-up command and
// follow the script (a run ends early only at a failure); the dial string is
// untouched; the pauses asked for stay within what the commands sent allow
// (the wait for a notification gives up after 5 s).
#include "fuzz_support.h"
#include "pauses.h"
#include "plugin/Quilldial.h"
#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void walkInterface(io_service_t handle)
{
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(handle, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score) != 0)
        return;
    IOUSBInterfaceInterface **intf = nullptr;
    (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID), (LPVOID *)&intf);
    IODestroyPlugInInterface(plug);
    if (!intf)
        return;
    if ((*intf)->USBInterfaceOpen(intf) == 0) {
        for (UInt8 alt = 0; alt < 3; ++alt) {
            UInt8 count = 0;
            if ((*intf)->GetNumEndpoints(intf, &count) == 0)
                for (unsigned pipe = 0; pipe <= count + 1u; ++pipe) {
                    UInt8 dir, num, type, interval;
                    UInt16 mps;
                    (*intf)->GetPipeProperties(intf, (UInt8)pipe, &dir, &num, &type, &mps, &interval);
                }
            (*intf)->SetAlternateInterface(intf, (UInt8)(alt + 1));
        }
        (*intf)->USBInterfaceClose(intf);
    }
    (*intf)->Release(intf);
}

void walkDevice(io_service_t handle)
{
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(handle, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score) != 0)
        return;
    IOUSBDeviceInterface **dev = nullptr;
    (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), (LPVOID *)&dev);
    IODestroyPlugInInterface(plug);
    if (!dev)
        return;
    if ((*dev)->USBDeviceOpen(dev) == 0) {
        UInt8 count = 0;
        (*dev)->GetNumberOfConfigurations(dev, &count);
        IOUSBConfigurationDescriptorPtr desc = nullptr;
        if (count && (*dev)->GetConfigurationDescriptorPtr(dev, 0, &desc) == 0 && desc)
            (*dev)->SetConfiguration(dev, desc->bConfigurationValue);
        IOUSBFindInterfaceRequest req = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                         kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
        io_iterator_t it = 0;
        if ((*dev)->CreateInterfaceIterator(dev, &req, &it) == 0) {
            while (io_service_t i = IOIteratorNext(it)) {
                walkInterface(i);
                IOObjectRelease(i);
            }
            IOObjectRelease(it);
        }
        (*dev)->USBDeviceClose(dev);
    }
    (*dev)->Release(dev);
}

const char kDial[] = "0301234";
const std::vector<std::string> kScript = fuzzsupport::dialCommands(kDial);

// The same bus with reads that time out returning at once.
std::shared_ptr<qd::usb::SimBackend> withoutRealTimeouts(const qd::usb::SimBackend &parsed)
{
    auto bus = std::make_shared<qd::usb::SimBackend>();
    for (const auto &d : parsed.simDevices()) {
        qd::usb::SimDeviceConfig config = d->config();
        config.realTimeouts = false;
        bus->addDevice(config);
    }
    return bus;
}

void checkCommands(const qd::usb::SimDevice &d)
{
    const std::vector<std::string> sent = d.commands();
    if (d.config().vendorId != QD_PHONE_VENDOR_ID || d.config().productId != QD_PHONE_PRODUCT_ID) {
        check(sent.empty());
        return;
    }
    std::size_t step = 0;
    for (const std::string &c : sent) {
        if (c == kScript[0]) step = 0;
        check(step < kScript.size() && c == kScript[step]);
        ++step;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    qd::calls::reset();
    auto parsed = qd::usb::loadScenarioFromString(text, &error);
    if (!parsed) {
        check(!error.empty());
        return 0;
    }
    const long objects = qd::liveObjectCount();
    auto bus = withoutRealTimeouts(*parsed);
    qd::usb::setBackend(bus);

    // The bus as a whole, unmatched: every device, whatever its ids.
    io_iterator_t devices = 0;
    if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOUSBDevice"), &devices) == 0) {
        while (io_service_t d = IOIteratorNext(devices)) {
            walkDevice(d);
            IOObjectRelease(d);
        }
        IOObjectRelease(devices);
    }
    check(qd::usb::counters().nothingLive());

    // The plug-in's dial, on a fresh copy of the bus.
    bus = withoutRealTimeouts(*parsed);
    qd::usb::setBackend(bus);
    std::memset(dialNumCString, 0, sizeof dialNumCString);
    std::strcpy(dialNumCString, kDial);
    std::memset(atCommand, 0, sizeof atCommand);
    qdtest::clearPauses();
    (void)QuilldialInit();
    check(std::strcmp(dialNumCString, kDial) == 0);
    check(qd::usb::counters().nothingLive());
    std::size_t sent = 0, dials = 0;
    for (const auto &d : bus->simDevices()) {
        checkCommands(*d);
        for (const std::string &c : d->commands()) {
            ++sent;
            if (c == kScript.back()) ++dials;
        }
    }
    // Per command: 10 ms after sending, at most 5 s of polling, 200 ms after
    // the reply; 300 ms before each dial command.
    unsigned long long paused = 0;
    for (useconds_t p : qdtest::pauses())
        paused += p;
    check(paused <= sent * (10000ull + 5010000ull + 200000ull) + dials * 300000ull);

    qd::usb::setBackend(nullptr);
    qd::usb::clearTranscript();
    qd::usb::setTimeouts(5000, 5000);
    qd::calls::reset();
    check(qd::liveObjectCount() == objects);
    return 0;
}
