// USB configuration descriptors: the fields of each kind of descriptor as
// data (one table per kind), one walker that reads a configuration descriptor
// into them, and one writer that gives the bytes back. The services, the phone
// listing, the simulated phone and the libusb backend all go through here.
#pragma once

#include "qd/usb_backend.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qd::usb::descriptor {

// bDescriptorType of the kinds read here.
constexpr std::uint8_t kConfigurationType = 2;
constexpr std::uint8_t kInterfaceType = 4;
constexpr std::uint8_t kEndpointType = 5;

// Each descriptor holds its fields after bLength and bDescriptorType, named as
// on the wire, and in `extra` the descriptors of other kinds that follow it
// (class-specific ones, or any too short for their kind), byte for byte.
struct ConfigurationDescriptor {
    std::uint16_t wTotalLength = 0;  // read as the device gave it; written as the whole length
    std::uint8_t bNumInterfaces = 0;
    std::uint8_t bConfigurationValue = 0;
    std::uint8_t iConfiguration = 0;
    std::uint8_t bmAttributes = 0;
    std::uint8_t bMaxPower = 0;  // in 2 mA units
    std::vector<std::uint8_t> extra;
};

struct InterfaceDescriptor {
    std::uint8_t bInterfaceNumber = 0;
    std::uint8_t bAlternateSetting = 0;
    std::uint8_t bNumEndpoints = 0;
    std::uint8_t bInterfaceClass = 0;
    std::uint8_t bInterfaceSubClass = 0;
    std::uint8_t bInterfaceProtocol = 0;
    std::uint8_t iInterface = 0;
    std::vector<std::uint8_t> extra;
};

struct EndpointDescriptor {
    std::uint8_t bEndpointAddress = 0;  // bit 7 set: IN
    std::uint8_t bmAttributes = 0;      // bits 0-1: the transfer type
    std::uint16_t wMaxPacketSize = 0;
    std::uint8_t bInterval = 0;
    // The audio form is two bytes longer (9 bytes, not 7) and has these two.
    bool audio = false;
    std::uint8_t bRefresh = 0;
    std::uint8_t bSynchAddress = 0;
    std::vector<std::uint8_t> extra;
};

// One interface descriptor (an alternate setting) and the endpoints that follow it.
struct Setting {
    InterfaceDescriptor interface;
    std::vector<EndpointDescriptor> endpoints;
};

struct Configuration {
    ConfigurationDescriptor header;
    std::vector<Setting> settings;  // in descriptor order
};

// Reads a configuration descriptor. The header is read from the first 9
// bytes, whatever their type; then every descriptor in order by its bLength:
// an interface descriptor (9 bytes or more) starts a setting, an endpoint
// descriptor (7 bytes or more) belongs to the setting started last (before
// any, it is extra), anything else joins the extra bytes of the descriptor
// before it. The walk ends at a bLength below 2 or one that runs past the end.
// Null when there are fewer than 9 bytes.
std::optional<Configuration> readConfiguration(const std::vector<std::uint8_t> &raw);

// The bytes of a configuration: the header, then each setting's interface
// descriptor and endpoint descriptors, each followed by its extra bytes.
// wTotalLength becomes the length of it all (at most 0xFFFF); bLength and
// bDescriptorType come from the kind; every other field is written as it is.
std::vector<std::uint8_t> writeConfiguration(const Configuration &configuration);

// An endpoint as the backends describe it (the transfer type is bits 0-1 of
// bmAttributes), and the standard descriptor of one.
EndpointInfo endpointInfo(const EndpointDescriptor &endpoint);
EndpointDescriptor endpointDescriptor(const EndpointInfo &endpoint);

}  // namespace qd::usb::descriptor
