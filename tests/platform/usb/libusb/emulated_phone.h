// A phone emulated at the kernel's usbdevfs interface, for libusb running
// under umockdev's preload: the device record (sysfs attributes and
// descriptors), and an ioctl handler that plays the phone's side of every
// request, logging what crosses the wire.
//
// The handler runs in the testbed's worker thread; everything here may be
// read from the test thread at any time.
#pragma once

#include "usb/phone_id.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct _UMockdevTestbed;

namespace qdmock {

// The requests a fault can hit: the command request (0x42/0x12), the reply
// request (0xC2/0x13), and reads of the notification endpoint 0x81.
enum class Request { Out, In, Read };

struct Fault {
    Request request = Request::Out;
    int nth = 1;             // the nth request of that kind, counted from 1; 0: every one
    int urbStatus = -EPIPE;  // what the URB ends with (-EPIPE: a stall)
    bool hold = false;       // the URB never ends on its own; only a discard ends it
};

struct PhoneConfig {
    std::uint16_t vendor = QD_PHONE_VENDOR_ID;
    std::uint16_t product = QD_PHONE_PRODUCT_ID;
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    std::string reply = "OK\n";  // the answer to every command
    int notReady = 0;            // not-ready notifications before the ready one, per command; -1: for ever
    std::vector<std::uint8_t> notReadyBytes{0, 0, 0};
    int readyLength = 3;         // bytes of the ready notification "5", length, 0 delivered
    bool silent = false;         // reads of 0x81 never end on their own
    std::vector<Fault> faults;
    std::map<unsigned long, int> ioctlErrors;  // an ioctl request that fails with this errno
    // The configuration descriptor, as raw bytes, in place of the phone's
    // own; then its bConfigurationValue (byte 5, else 1) is the active one,
    // and every interface and setting the host asks for is accepted.
    std::vector<std::uint8_t> configuration;
};

struct WireEvent {
    enum class Kind { SetConfiguration, Claim, Release, Connect, SetInterface, Control, Read };
    Kind kind = Kind::Control;
    unsigned first = 0;   // configuration value, or interface number
    unsigned second = 0;  // alternate setting; read: the URB type (interrupt or bulk)
    std::vector<std::uint8_t> setup;  // control: the 8 bytes of the setup packet
    std::vector<std::uint8_t> data;   // control: the data stage, either way; read: the bytes delivered
    std::uint8_t endpoint = 0;
    int status = 0;  // how the URB ended (0, or a negative errno)
};

// One event as one line, e.g.
//   control 42 12 00 00 00 00 04 00 "ATZ\n" -> 0
//   read 81 interrupt "5\003\000" -> 0
//   claim 0    set-interface 0 1    release 0    connect 0    set-configuration 1
std::string describe(const WireEvent &event);
std::vector<std::string> describe(const std::vector<WireEvent> &events);
// Bytes as a C string literal with its quotes (\n, \\, \" and \ooo for the rest).
std::string quote(const std::vector<std::uint8_t> &bytes);

// The descriptors every emulated device gives: its device descriptor, and
// the phone's one configuration (value 1; interface 0: setting 0 without
// endpoints, setting 1 with 0x81 interrupt IN, 0x02 bulk OUT, 0x82 bulk IN,
// 0x03 isochronous OUT, 0x83 and 0x84 isochronous IN).
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vendor, std::uint16_t product);
std::vector<std::uint8_t> configurationDescriptor();

class EmulatedDevice;

// One device on the emulated bus, seen from the test.
class Phone {
public:
    explicit Phone(std::shared_ptr<EmulatedDevice> device) : device_(std::move(device)) {}
    std::string devnode() const;
    std::vector<WireEvent> wire() const;
    std::vector<std::string> commands() const;  // command texts the phone accepted
    int opens() const;       // clients that opened the node
    int openClients() const; // opened and not yet closed
    int ioctls() const;      // every ioctl it received
    std::set<unsigned> claimed() const;
    // Waits up to a second for every client to have closed the node; the number still open.
    int waitClosed() const;

private:
    friend class EmulatedBus;
    std::shared_ptr<EmulatedDevice> device_;
};

// A umockdev testbed with devices on it. One per process at a time; the
// libusb context must be gone before it is destroyed.
class EmulatedBus {
public:
    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus &) = delete;
    EmulatedBus &operator=(const EmulatedBus &) = delete;

    bool ok() const { return testbed_ != nullptr; }
    const std::string &error() const { return error_; }
    ::_UMockdevTestbed *testbed() const { return testbed_; }
    // Adds a device; empty when it could not be added (error() says why).
    std::unique_ptr<Phone> add(const PhoneConfig &config);
    // Takes the device off the bus (libusb must have let it go). A testbed
    // keeps file descriptors that its end does not give back, so a program
    // that makes many devices keeps one bus and removes them.
    void remove(const Phone &phone);

private:
    ::_UMockdevTestbed *testbed_ = nullptr;
    std::string error_;
    std::vector<std::shared_ptr<EmulatedDevice>> devices_;
};

}  // namespace qdmock
