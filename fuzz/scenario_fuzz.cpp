// The scenario reader. Each scenario that reads is also put on the bus and
// every device walked through the USB services: opened, configured, its
// interfaces claimed and their pipes listed, then all given back. Checked:
// no memory error (ASan), a reason for every refusal, nothing left held.
#include "qd/iousb.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    auto backend = qd::usb::parseScenario(text, &error);
    if (!backend) {
        check(!error.empty());
        return 0;
    }
    qd::usb::setBackend(backend);
    // The bus as a whole, unmatched: every device, whatever its ids.
    io_iterator_t devices = 0;
    check(IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOUSBDevice"), &devices) == 0);
    while (io_service_t d = IOIteratorNext(devices)) {
        walkDevice(d);
        IOObjectRelease(d);
    }
    IOObjectRelease(devices);
    qd::usb::setBackend(nullptr);
    qd::usb::clearTranscript();
    check(qd::usb::counters().nothingLive());
    return 0;
}
