// The command exchange and the dial sequence against a phone that answers
// from the input: the status of every request, how many bytes each
// notification read and each reply delivers (short reads, empty reads, more
// than asked for), and the bytes themselves. Pauses are recorded, not slept.
//
// Input: one byte chooses sendATCommand (even) or transferData (odd); then
// the command text (two length bytes, taken modulo 1024, and the text) or the
// dial string (a length byte, taken modulo 64, and the text); the rest
// drives the phone until it runs out, after which every request fails.
//
// Checked, at the interface table the plug-in calls: every request points
// into atCommand and stays inside it (an out request of the command's
// length, notification reads of 3 bytes on pipe 1), the commands of a
// sequence in their order, the dial command built from the dial string; the
// reply is fetched only after a read that succeeded and delivered "5" first,
// with the length byte that read delivered (or, after a short read, the byte
// the buffer held before). Whether a notification was ready and its length
// byte come from a copy of the buffer the target keeps itself, from what it
// wrote and what the phone delivered, never from atCommand. After each call:
// the result is 0 exactly when the last request was a reply fetch that
// succeeded, atCommand is all zero after a success, the pauses add up to a
// bounded time. ASan checks every access.
#include "dial_pauses.h"
#include "fuzz_support.h"
#include "pauses.h"
#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"
#include "qd/usb_backend.h"
#include "usb/phone_id.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qd::usb::EndpointInfo;
using qd::usb::SetupPacket;
using qd::usb::Status;

fuzzsupport::Input gIn;

const IOReturn kFailures[] = {kIOReturnError,   kIOReturnNoDevice, kIOReturnNotOpen,       kIOUSBPipeStalled,
                              kIOReturnTimeout, kIOReturnOverrun,  kIOReturnNotResponding, kIOReturnBadArgument};

// Mostly success; sometimes one of the failures.
Status nextStatus()
{
    std::uint8_t s = gIn.byte();
    return s < 0xE0 ? 0 : static_cast<Status>(kFailures[s % (sizeof kFailures / sizeof kFailures[0])]);
}

// What the phone delivered last: the bytes it wrote into the buffer it was given.
std::vector<std::uint8_t> gDelivered;

// Delivers up to room bytes, reports count (which may be more than room).
void deliver(std::uint8_t *buffer, std::uint32_t room, std::uint32_t count, std::uint32_t *done)
{
    gDelivered.clear();
    for (std::uint32_t i = 0; i < std::min(room, count); ++i) {
        buffer[i] = gIn.byte();
        gDelivered.push_back(buffer[i]);
    }
    *done = count;
}

class FuzzPhone : public qd::usb::Device {
public:
    FuzzPhone()
    {
        qd::usb::SimAltSetting setting;
        setting.endpoints = {{0x81, kUSBInterrupt, 16, 8}, {0x02, kUSBBulk, 64, 0}};
        qd::usb::SimInterface interface;
        interface.settings = {setting};
        configuration_.interfaces = {interface};
    }
    std::uint16_t vendorId() const override { return QD_PHONE_VENDOR_ID; }
    std::uint16_t productId() const override { return QD_PHONE_PRODUCT_ID; }
    std::uint8_t busNumber() const override { return 1; }
    std::uint8_t deviceAddress() const override { return 2; }
    Status open() override { return 0; }
    Status close() override { return 0; }
    Status configurationCount(std::uint8_t *count) override
    {
        *count = 1;
        return 0;
    }
    Status configurationDescriptor(std::uint8_t, std::vector<std::uint8_t> *raw) override
    {
        *raw = qd::usb::buildConfigurationDescriptor(configuration_);
        return 0;
    }
    Status setConfiguration(std::uint8_t) override { return 0; }
    Status interfaceNumbers(std::vector<std::uint8_t> *numbers) override
    {
        *numbers = {0};
        return 0;
    }
    Status claimInterface(std::uint8_t) override { return 0; }
    Status releaseInterface(std::uint8_t) override { return 0; }
    Status currentEndpoints(std::uint8_t, std::vector<EndpointInfo> *endpoints) override
    {
        *endpoints = configuration_.interfaces[0].settings[0].endpoints;
        return 0;
    }
    Status setAltSetting(std::uint8_t, std::uint8_t) override { return 0; }

    Status controlTransfer(const SetupPacket &setup, std::uint8_t *data, std::uint32_t *done, unsigned) override
    {
        *done = 0;
        if (!gIn.more())
            return static_cast<Status>(kIOReturnNoDevice);
        Status st = nextStatus();
        if (setup.bmRequestType & 0x80)
            deliver(data, setup.wLength, gIn.byte(), done);
        else
            *done = setup.wLength;
        return st;
    }

    Status readEndpoint(const EndpointInfo &, std::uint8_t *buffer, std::uint32_t *length, unsigned) override
    {
        std::uint32_t room = *length;
        *length = 0;
        if (!gIn.more())
            return static_cast<Status>(kIOReturnNoDevice);
        Status st = nextStatus();
        deliver(buffer, room, gIn.byte() % 5, length);
        return st;
    }

private:
    qd::usb::SimConfiguration configuration_;
};

class FuzzBus : public qd::usb::Backend {
public:
    std::string name() const override { return "fuzz"; }
    Status devices(std::vector<std::shared_ptr<qd::usb::Device>> *out) override
    {
        *out = {phone};
        return 0;
    }
    std::shared_ptr<FuzzPhone> phone = std::make_shared<FuzzPhone>();
};

// The open interface of the services, and the table the plug-in is given:
// the same methods, with the two requests checked on their way through.
IOUSBInterfaceInterface **gReal = nullptr;
IOUSBInterfaceInterface gTable;
IOUSBInterfaceInterface *gWrapped = &gTable;

// What the checks expect.
std::vector<std::string> gExpected;  // commands of the call, in order
std::size_t gSent = 0;
bool gSequence = false;  // transferData: the code writes each command into atCommand itself
bool gReady = false;     // the last read succeeded and left "5" first in the buffer
unsigned gReads = 0;
bool gLastWasReply = false;  // the last request was a reply fetch that succeeded
// What atCommand must hold, kept from what the target wrote, the commands the
// code must have written and the bytes the phone delivered.
char gShadow[sizeof atCommand];

void deliveredInto(std::size_t room)
{
    const std::size_t n = std::min(room, gDelivered.size());
    if (n) std::memcpy(gShadow, gDelivered.data(), n);
}

IOReturn checkedControl(void *, UInt8 pipeRef, IOUSBDevRequest *req)
{
    check(pipeRef == 0 && req != nullptr && req->pData == atCommand);
    // A successful exchange leaves the buffer all zero.
    if (gLastWasReply) std::memset(gShadow, 0, sizeof gShadow);
    gLastWasReply = false;
    gDelivered.clear();
    if (req->bmRequestType == 0x42) {
        check(req->bRequest == 0x12);
        check(gSent < gExpected.size());
        const std::string &want = gExpected[gSent];
        if (gSequence) std::memcpy(gShadow, want.c_str(), want.size() + 1);
        check(req->wLength == want.size());
        check(std::memcmp(atCommand, gShadow, want.size() + 1) == 0);
        ++gSent;
        gReady = false;
        return (*gReal)->ControlRequest(gReal, pipeRef, req);
    }
    check(req->bmRequestType == 0xC2 && req->bRequest == 0x13);
    check(gReady);
    check(req->wLength == static_cast<std::uint8_t>(gShadow[1]));
    gReady = false;
    IOReturn kr = (*gReal)->ControlRequest(gReal, pipeRef, req);
    check(req->wLenDone <= req->wLength);
    deliveredInto(req->wLenDone);
    check(std::memcmp(atCommand, gShadow, sizeof gShadow) == 0);
    gLastWasReply = kr == 0;
    return kr;
}

IOReturn checkedRead(void *, UInt8 pipeRef, void *buf, UInt32 *size)
{
    check(pipeRef == 1 && buf == atCommand && size != nullptr && *size == 3);
    check(!gReady);  // a ready notification is followed by the reply fetch, not another read
    ++gReads;
    gLastWasReply = false;
    gDelivered.clear();
    IOReturn kr = (*gReal)->ReadPipe(gReal, pipeRef, buf, size);
    check(*size <= 3 && *size == std::min<std::size_t>(3, gDelivered.size()));
    deliveredInto(*size);
    check(std::memcmp(atCommand, gShadow, sizeof gShadow) == 0);
    gReady = kr == 0 && gShadow[0] == '5';
    return kr;
}

IOUSBInterfaceInterface **openInterface()
{
    io_iterator_t devices = 0;
    CFMutableDictionaryRef matching = IOServiceMatching("IOUSBDevice");
    check(IOServiceGetMatchingServices(MACH_PORT_NULL, matching, &devices) == 0);
    io_service_t device = IOIteratorNext(devices);
    IOObjectRelease(devices);
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    check(IOCreatePlugInInterfaceForService(device, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                            &score) == 0);
    IOUSBDeviceInterface **dev = nullptr;
    check((*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), (LPVOID *)&dev) == 0);
    IODestroyPlugInInterface(plug);
    check((*dev)->USBDeviceOpen(dev) == 0 && (*dev)->SetConfiguration(dev, 1) == 0);
    IOUSBFindInterfaceRequest req = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                     kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t interfaces = 0;
    check((*dev)->CreateInterfaceIterator(dev, &req, &interfaces) == 0);
    io_service_t handle = IOIteratorNext(interfaces);
    IOObjectRelease(interfaces);
    check(IOCreatePlugInInterfaceForService(handle, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                            &score) == 0);
    IOUSBInterfaceInterface **intf = nullptr;
    check((*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID), (LPVOID *)&intf) == 0);
    IODestroyPlugInInterface(plug);
    check((*intf)->USBInterfaceOpen(intf) == 0);
    // The device, its handles and the interface stay open for the whole run.
    return intf;
}

// Upper bound of the pauses of one exchange: the settle pause, one pause per
// notification read, the pause after the reply.
unsigned long long pauseBound(unsigned reads)
{
    return qdtest::kSettlePause + 1ull * qdtest::kPollPause * reads + qdtest::kReplyPause;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    qd::usb::setBackend(std::make_shared<FuzzBus>());
    gReal = openInterface();
    gTable = **gReal;
    gTable.ControlRequest = checkedControl;
    gTable.ReadPipe = checkedRead;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    gIn = fuzzsupport::Input{data, size};
    const bool sequence = gIn.byte() & 1;
    gExpected.clear();
    gSent = 0;
    gReads = 0;
    gReady = false;
    gLastWasReply = false;
    gSequence = sequence;
    qdtest::clearPauses();
    IOUSBInterfaceInterface **intf = &gWrapped;

    UInt8 result;
    if (sequence) {
        std::memset(dialNumCString, 0, sizeof dialNumCString);
        std::size_t len = gIn.byte() % sizeof dialNumCString;
        for (std::size_t i = 0; i < len; ++i)
            dialNumCString[i] = static_cast<char>(gIn.byte());
        const std::string dial(dialNumCString, strnlen(dialNumCString, sizeof dialNumCString));
        gExpected = fuzzsupport::dialCommands(dial);
        char before[sizeof dialNumCString];
        std::memcpy(before, dialNumCString, sizeof before);
        std::memcpy(gShadow, atCommand, sizeof gShadow);
        result = transferData(intf, 1, 2);
        check(std::memcmp(before, dialNumCString, sizeof before) == 0);
        check(result == 0 ? gSent == 8 : gSent >= 1);
    } else {
        std::size_t len = gIn.word() % sizeof atCommand;
        for (std::size_t i = 0; i < len; ++i)
            atCommand[i] = static_cast<char>(gIn.byte());
        atCommand[len] = '\0';
        gExpected = {std::string(atCommand, strnlen(atCommand, sizeof atCommand))};
        std::memcpy(gShadow, atCommand, sizeof gShadow);
        result = sendATCommand(intf);
        check(gSent == 1);
    }
    check(result == 0 || result == 1);
    check((result == 0) == gLastWasReply);
    if (result == 0)
        check(std::all_of(atCommand, atCommand + sizeof atCommand, [](char c) { return c == 0; }));

    unsigned long long paused = 0;
    for (useconds_t p : qdtest::pauses())
        paused += p;
    const unsigned long long bound = gExpected.size() * pauseBound(0) + 1ull * qdtest::kPollPause * gReads +
                                     qdtest::kBeforeDialPause;
    check(paused <= bound);
    // Each exchange gives up waiting for the ready notification after 5 s.
    check(gReads <= gExpected.size() * 501);
    qd::usb::clearTranscript();
    return 0;
}
