/*
 * Sets up a simulated phone link for the dial tests and reads back what happened on it. The
 * builders yield a device description; DeviceSession walks from matching to device, configuration
 * and first interface handle, and InterfaceSession, which owns a DeviceSession, opens that
 * interface. A failed step records a test failure and stops there, so ok() has to be checked
 * before a session is used. The query helpers read the transcript, the call log and the command
 * buffer.
 */
#include "dial_support.h"

#include "usb_objects.h"

#include "qd/calls.h"
#include "pauses.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>

namespace dialtest {

using namespace qd::usb;

void DialTest::SetUp()
{
    // Must come first: the base reset empties the call log and switches recording off.
    PlatformTest::SetUp();
    qd::calls::setRecording(true);
    qdtest::clearPauses();
}

std::string pointerText(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string hex8(std::uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

EndpointInfo endpoint(std::uint8_t address, std::uint8_t transferType)
{
    EndpointInfo e;
    e.address = address;
    e.transferType = transferType;
    e.maxPacketSize = transferType == kUSBInterrupt ? 16 : 64;
    e.interval = transferType == kUSBInterrupt ? 8 : 0;
    return e;
}

SimDeviceConfig phoneWithInterfaces(const std::vector<std::vector<std::vector<EndpointInfo>>> &interfaces)
{
    SimDeviceConfig config;
    SimConfiguration configuration;
    configuration.value = 1;
    // Interfaces and their settings are numbered by position from 0, so three inner lists give
    // settings 0, 1 and 2.
    std::uint8_t number = 0;
    for (const auto &settings : interfaces) {
        SimInterface interface;
        interface.number = number++;
        std::uint8_t setting = 0;
        for (const auto &endpoints : settings) {
            SimAltSetting alt;
            alt.alternateSetting = setting++;
            alt.endpoints = endpoints;
            interface.settings.push_back(alt);
        }
        configuration.interfaces.push_back(interface);
    }
    config.configurations = {configuration};
    return config;
}

SimInterface defaultInterface(std::uint8_t number)
{
    SimInterface interface = defaultPhoneConfigurations().front().interfaces.front();
    interface.number = number;
    return interface;
}

DeviceSession::DeviceSession()
{
    CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
    // The matching call consumes the dictionary reference, so it is not released here.
    if (IOServiceGetMatchingServices(MACH_PORT_NULL, matching, &devices) != 0 ||
        (deviceHandle = IOIteratorNext(devices)) == 0) {
        // Handles gained before a failure stay in the members for the destructor to give back;
        // interfaceHandle stays 0, so ok() is false.
        ADD_FAILURE() << "no device on the bus";
        return;
    }
    dev = qdtest::deviceObject(deviceHandle);
    if (!dev || (*dev)->USBDeviceOpen(dev) != 0) {
        ADD_FAILURE() << "device not opened";
        return;
    }
    IOUSBConfigurationDescriptorPtr config = nullptr;
    // SetConfiguration takes the descriptor's bConfigurationValue, not the index 0 used to look it
    // up.
    if ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &config) != 0 ||
        (*dev)->SetConfiguration(dev, config->bConfigurationValue) != 0) {
        ADD_FAILURE() << "device not configured";
        return;
    }
    IOUSBFindInterfaceRequest request = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                         kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    if ((*dev)->CreateInterfaceIterator(dev, &request, &interfaces) != 0 ||
        (interfaceHandle = IOIteratorNext(interfaces)) == 0)
        ADD_FAILURE() << "no interface";
}

DeviceSession::~DeviceSession()
{
    if (interfaceHandle) IOObjectRelease(interfaceHandle);
    if (interfaces) IOObjectRelease(interfaces);
    if (dev) {
        (*dev)->USBDeviceClose(dev);
        (*dev)->Release(dev);
    }
    if (deviceHandle) IOObjectRelease(deviceHandle);
    if (devices) IOObjectRelease(devices);
}

InterfaceSession::InterfaceSession(int altSetting)
{
    // DeviceSession has already reported its failure; intf just stays null.
    if (!device.ok()) return;
    IOUSBInterfaceInterface **candidate = qdtest::interfaceObject(device.interfaceHandle);
    if (!candidate) {
        ADD_FAILURE() << "no interface object";
        return;
    }
    // A negative altSetting short-circuits past SetAlternateInterface, while 0 does select setting
    // 0.
    if ((*candidate)->USBInterfaceOpen(candidate) != 0 ||
        (altSetting >= 0 && (*candidate)->SetAlternateInterface(candidate, static_cast<UInt8>(altSetting)) != 0)) {
        // intf is still null, so the destructor will skip this object and it has to be given back
        // here.
        ADD_FAILURE() << "interface not opened";
        (*candidate)->USBInterfaceClose(candidate);
        (*candidate)->Release(candidate);
        return;
    }
    intf = candidate;
}

InterfaceSession::~InterfaceSession()
{
    // The device member is destroyed after this body, so the interface goes before its device.
    if (intf) {
        (*intf)->USBInterfaceClose(intf);
        (*intf)->Release(intf);
    }
}

std::vector<TranscriptEntry> entries(EntryKind kind)
{
    std::vector<TranscriptEntry> out;
    for (const TranscriptEntry &e : transcript())
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::string text(const std::vector<std::uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

int callsOf(const std::string &op)
{
    auto log = qd::calls::log();
    return static_cast<int>(std::count(log.begin(), log.end(), op));
}

// The explicit length keeps NUL bytes, so what lies after the terminator can be compared too.
std::string commandBuffer() { return std::string(atCommand, sizeof atCommand); }

}  // namespace dialtest
