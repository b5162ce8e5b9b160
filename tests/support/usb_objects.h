// USB objects obtained through the C services the way the plug-in obtains
// them: the handles a lookup yields, the device and interface objects of a
// handle, the interface handles of an open device.
#pragma once

#include "usb/IOUSBServices.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qdtest {

// Handles of the devices a lookup for vendor/product yields (negative: key left out).
inline std::vector<io_service_t> matchDevices(long vendor, long product, const char *cls = "IOUSBDevice")
{
    CFMutableDictionaryRef dict = IOServiceMatching(cls);
    for (auto [key, value] : {std::pair{"idVendor", vendor}, std::pair{"idProduct", product}}) {
        if (value < 0) continue;
        SInt32 v = static_cast<SInt32>(value);
        CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &v);
        CFDictionaryAddValue(dict, QDConstantString(key), n);
        CFRelease(n);
    }
    io_iterator_t it = 0;
    EXPECT_EQ(IOServiceGetMatchingServices(MACH_PORT_NULL, dict, &it), kIOReturnSuccess);
    std::vector<io_service_t> out;
    while (io_service_t d = IOIteratorNext(it))
        out.push_back(d);
    IOObjectRelease(it);
    return out;
}

// How many devices a lookup yields; their handles are given back.
inline std::size_t countMatches(long vendor, long product, const char *cls = "IOUSBDevice")
{
    auto handles = matchDevices(vendor, product, cls);
    for (io_service_t h : handles)
        IOObjectRelease(h);
    return handles.size();
}

// The device object of a device handle (one reference), or null.
inline IOUSBDeviceInterface **deviceObject(io_service_t handle)
{
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(handle, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score) != kIOReturnSuccess)
        return nullptr;
    IOUSBDeviceInterface **dev = nullptr;
    (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID *>(&dev));
    IODestroyPlugInInterface(plug);
    return dev;
}

inline IOUSBInterfaceInterface **interfaceObject(io_service_t handle)
{
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    if (IOCreatePlugInInterfaceForService(handle, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score) != kIOReturnSuccess)
        return nullptr;
    IOUSBInterfaceInterface **intf = nullptr;
    (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID), reinterpret_cast<LPVOID *>(&intf));
    IODestroyPlugInInterface(plug);
    return intf;
}

// Handles of the interfaces of an open device (every field "don't care").
inline std::vector<io_service_t> interfaceHandles(IOUSBDeviceInterface **dev)
{
    IOUSBFindInterfaceRequest req{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                  kIOUSBFindInterfaceDontCare};
    io_iterator_t it = 0;
    std::vector<io_service_t> out;
    if ((*dev)->CreateInterfaceIterator(dev, &req, &it) != kIOReturnSuccess) return out;
    while (io_service_t i = IOIteratorNext(it))
        out.push_back(i);
    IOObjectRelease(it);
    return out;
}

}  // namespace qdtest
