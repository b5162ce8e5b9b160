// The seam under the USB user-client services: a backend lists attached
// devices and carries out each operation on one of them. The services layer
// (handles, iterators, plug-in objects, counters, the transcript) sits above
// it and is the same for every backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::usb {

using Status = std::uint32_t;  // an IOReturn code from usb/IOUSBServices.h

struct EndpointInfo {
    std::uint8_t address = 0;        // bEndpointAddress (bit 7 set: IN)
    std::uint8_t transferType = 0;   // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maxPacketSize = 0;
    std::uint8_t interval = 0;
    std::uint8_t direction() const { return (address & 0x80) ? 1 : 0; }  // 1 IN, 0 OUT
    std::uint8_t number() const { return address & 0x0F; }
};

struct SetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// One attached device. Operations other than the descriptor getters need the
// device open, and the interface operations need the interface claimed.
class Device {
public:
    virtual ~Device() = default;
    virtual std::uint16_t vendorId() const = 0;
    virtual std::uint16_t productId() const = 0;
    virtual std::uint8_t busNumber() const = 0;
    virtual std::uint8_t deviceAddress() const = 0;
    // Where it is plugged in, as "bus-port.port...", e.g. "1-4.2": the same
    // after a re-plug into the same port, unlike the address. Empty when unknown.
    virtual std::string portPath() const { return {}; }

    virtual Status open() = 0;
    virtual Status close() = 0;
    virtual Status configurationCount(std::uint8_t *count) = 0;
    // The whole configuration descriptor (header, interfaces, endpoints) of that index.
    virtual Status configurationDescriptor(std::uint8_t index, std::vector<std::uint8_t> *raw) = 0;
    virtual Status setConfiguration(std::uint8_t value) = 0;
    // Interface numbers of the active configuration, in descriptor order.
    virtual Status interfaceNumbers(std::vector<std::uint8_t> *numbers) = 0;
    virtual Status claimInterface(std::uint8_t interfaceNumber) = 0;
    virtual Status releaseInterface(std::uint8_t interfaceNumber) = 0;
    // Endpoints of the interface's current alternate setting; pipe n is element n-1.
    virtual Status currentEndpoints(std::uint8_t interfaceNumber, std::vector<EndpointInfo> *endpoints) = 0;
    virtual Status setAltSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) = 0;
    // A control transfer on the default pipe; data holds wLength bytes; *done gets the bytes moved.
    virtual Status controlTransfer(const SetupPacket &setup, std::uint8_t *data, std::uint32_t *done,
                                   unsigned timeoutMs) = 0;
    // A read of an IN endpoint with the transfer its type needs; *length is in/out.
    virtual Status readEndpoint(const EndpointInfo &endpoint, std::uint8_t *buffer, std::uint32_t *length,
                                unsigned timeoutMs) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;
    // The attached devices, in the order the bus gives them. Failure: a status.
    virtual Status devices(std::vector<std::shared_ptr<Device>> *out) = 0;
};

// The backend under the services. Without one set, the services see an empty bus.
void setBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> currentBackend();

// The device lookup offers only the devices this accepts (an empty
// function: every device), so the caller sees one chosen phone and no other.
void setDeviceFilter(std::function<bool(const Device &)> accept);

// Timeouts of every control request and every read (milliseconds); both are
// kDefaultTimeoutMs until set.
constexpr unsigned kDefaultTimeoutMs = 5000;
void setTimeouts(unsigned controlMs, unsigned readMs);
unsigned controlTimeoutMs();
unsigned readTimeoutMs();

}  // namespace qd::usb
