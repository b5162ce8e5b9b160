// Helpers for the phone link and dialling tests: standard output captured in
// a file, simulated buses built from small device descriptions, a device and
// interface opened the way the plug-in opens them, and transcript queries.
#pragma once

#include "dial_pauses.h"
#include "platform_test.h"
#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"
#include "stdout_capture.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dialtest {

// Runs f with standard output captured; returns what it wrote.
using qdtest::captureStdout;

// A planned failure: the nth call of op gives status.
struct Fault {
    const char *op;
    int nth;
    SInt32 status;  // an IOReturn
};

// The base of the dial tests' fixtures: the platform's state reset before and
// after each test (PlatformTest), the call log recording and the recorded
// pauses empty.
class DialTest : public qdtest::PlatformTest {
protected:
    void SetUp() override;
};

// printf's rendering of a pointer, as the plug-in's "%p" gives it.
std::string pointerText(const void *p);
// A status as "%08x".
std::string hex8(std::uint32_t v);

// Endpoints by address (bit 7: IN) and type.
qd::usb::EndpointInfo endpoint(std::uint8_t address, std::uint8_t transferType);

// A phone (the ids of usb/phone_id.h) with one configuration (value 1) and
// the given interfaces, each with its settings' endpoint lists, setting 0 first.
qd::usb::SimDeviceConfig
phoneWithInterfaces(const std::vector<std::vector<std::vector<qd::usb::EndpointInfo>>> &interfaces);
// The default phone's interface 0 (setting 0 empty, setting 1 with six pipes) under number n.
qd::usb::SimInterface defaultInterface(std::uint8_t number);

// A bus of devices of any kind, in this order.
class ListBackend : public qd::usb::Backend {
public:
    std::string name() const override { return "test"; }
    qd::usb::Status devices(std::vector<std::shared_ptr<qd::usb::Device>> *out) override
    {
        *out = devices_;
        return 0;
    }
    void add(std::shared_ptr<qd::usb::Device> device) { devices_.push_back(std::move(device)); }

private:
    std::vector<std::shared_ptr<qd::usb::Device>> devices_;
};

// The first device on the bus, opened and set to its first configuration
// (its object from qdtest::deviceObject), and its first interface handle.
// Gives everything back when it goes.
class DeviceSession {
public:
    DeviceSession();
    ~DeviceSession();
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;
    bool ok() const { return interfaceHandle != 0; }

    io_iterator_t devices = 0;
    io_service_t deviceHandle = 0;
    IOUSBDeviceInterface **dev = nullptr;
    io_iterator_t interfaces = 0;
    io_service_t interfaceHandle = 0;
};

// The first interface of the first device, opened (its object from
// qdtest::interfaceObject), in alternate setting altSetting (none set when
// negative). Gives everything back when it goes.
class InterfaceSession {
public:
    explicit InterfaceSession(int altSetting = 1);
    ~InterfaceSession();
    InterfaceSession(const InterfaceSession &) = delete;
    InterfaceSession &operator=(const InterfaceSession &) = delete;
    bool ok() const { return intf != nullptr; }

    DeviceSession device;
    IOUSBInterfaceInterface **intf = nullptr;
};

// Transcript entries of one kind, in order.
std::vector<qd::usb::TranscriptEntry> entries(qd::usb::EntryKind kind);
// Bytes as a string, for comparison with literals.
std::string text(const std::vector<std::uint8_t> &bytes);
// Number of calls of op in the call log.
int callsOf(const std::string &op);

// The pauses of one exchange, and of the dial sequence's first exchanges.
using qdtest::exchangePauses;
using qdtest::kBeforeDialPause;
using qdtest::kPollPause;
using qdtest::kReplyPause;
using qdtest::kSettlePause;
using qdtest::sequencePauses;

// The 1024 bytes of atCommand.
std::string commandBuffer();

}  // namespace dialtest
