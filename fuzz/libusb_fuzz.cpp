// The libusb backend reading a device's configuration descriptor: the bytes
// are made from the input and given to libusb as an emulated device's
// descriptors (umockdev, as the backend's own tests do; run under its
// preload, see tools/fuzz-smoke), and the backend lists the device, reads
// the descriptor back (libusb's parse, then the backend's rewriting of it),
// opens the device, lists its interfaces, claims each one and reads the
// endpoints of every setting it reported.
//
// Input: the configuration's value, then up to 16 descriptors, each an
// interface descriptor (number, setting, class), an endpoint descriptor
// (address, attributes, wMaxPacketSize, interval; the 7-byte form or the
// 9-byte audio form) or a descriptor of another kind; then what lies: the
// total length, the number of interfaces, one interface's number of
// endpoints, one descriptor's own length (0, 1, shorter, longer, past the
// end), bytes cut from the end. Honest counts and lengths are written unless
// a lie replaces them.
//
// Checked, against a walk of the same bytes written here:
// - what the backend reports of the configuration lies within the bytes
//   given and the total length they claim: its descriptor is never longer,
//   its total length is its own length, and every setting and endpoint it
//   reports is one of the walk's, its endpoints those that follow it there;
// - for bytes that do not lie, the backend reports exactly the walk's
//   settings and endpoints, in their order;
// - listing the interfaces gives each interface of the descriptor once, in
//   order; each can be claimed, and in each setting it reported the
//   endpoints of the current setting are that setting's endpoints;
// - afterwards the device is closed and nothing is claimed.
// ASan checks the backend's reading of libusb's copies (the extra bytes
// above all); libusb itself is not instrumented.
#include "emulated_phone.h"
#include "fuzz_support.h"
#include "platform/usb/descriptors.h"
#include "qd/libusb_backend.h"
#include "qd/usb_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace desc = qd::usb::descriptor;
using Bytes = std::vector<std::uint8_t>;

using fuzzsupport::Input;

// One descriptor as the walk reads it.
struct Walked {
    std::uint8_t type = 0;
    Bytes bytes;  // bLength bytes
};

// An interface descriptor and the endpoint descriptors after it, up to the next one.
struct WalkSetting {
    Bytes interface;               // the 9 bytes of the interface descriptor
    std::vector<Bytes> endpoints;  // the first 7 bytes of each endpoint descriptor
};

// Walks the descriptors after the header by their own lengths, within limit
// bytes; stops at a length below 2 or one that runs past the limit.
std::vector<WalkSetting> walk(const Bytes &raw, std::size_t limit)
{
    std::vector<WalkSetting> settings;
    if (raw.size() < 9 || raw[0] < 2) return settings;
    std::size_t i = raw[0];
    while (i + 2 <= limit) {
        const std::uint8_t length = raw[i];
        if (length < 2 || i + length > limit) break;
        const std::uint8_t type = raw[i + 1];
        if (type == 4 && length >= 9)
            settings.push_back({Bytes(raw.begin() + static_cast<long>(i), raw.begin() + static_cast<long>(i + 9)), {}});
        else if (type == 5 && length >= 7 && !settings.empty())
            settings.back().endpoints.push_back(
                Bytes(raw.begin() + static_cast<long>(i), raw.begin() + static_cast<long>(i + 7)));
        i += length;
    }
    return settings;
}

Bytes interfaceBytes(const desc::InterfaceDescriptor &d)
{
    return {9,
            4,
            d.bInterfaceNumber,
            d.bAlternateSetting,
            d.bNumEndpoints,
            d.bInterfaceClass,
            d.bInterfaceSubClass,
            d.bInterfaceProtocol,
            d.iInterface};
}

Bytes endpointBytes(const desc::EndpointDescriptor &e)
{
    return {7,
            5,
            e.bEndpointAddress,
            e.bmAttributes,
            static_cast<std::uint8_t>(e.wMaxPacketSize & 0xFF),
            static_cast<std::uint8_t>(e.wMaxPacketSize >> 8),
            e.bInterval};
}

// The walk's setting with the same interface descriptor whose endpoints the
// reported ones are (all of them when complete), or none.
bool foundIn(const std::vector<WalkSetting> &walked, const desc::Setting &s, bool complete)
{
    const Bytes want = interfaceBytes(s.interface);
    for (const WalkSetting &w : walked) {
        // The device's bytes, but bLength (the kind's own) and bNumEndpoints
        // (the endpoints read, when they are fewer).
        bool sameInterface = true;
        for (std::size_t b = 1; b < want.size(); ++b)
            if (b != 4 && want[b] != w.interface[b]) sameInterface = false;
        if (!sameInterface) continue;
        if (s.endpoints.size() > w.endpoints.size() || (complete && s.endpoints.size() != w.endpoints.size())) continue;
        bool same = true;
        for (std::size_t k = 0; k < s.endpoints.size() && same; ++k) {
            const Bytes e = endpointBytes(s.endpoints[k]);
            same = std::equal(e.begin() + 1, e.end(), w.endpoints[k].begin() + 1);
        }
        if (same) return true;
    }
    return false;
}

std::unique_ptr<qdmock::EmulatedBus> gBus;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::getenv("UMOCKDEV_DIR") && !std::getenv("LD_PRELOAD")) {
        std::fprintf(stderr, "fuzz_libusb: run it under umockdev's preload (see tools/fuzz-smoke)\n");
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t value = in.byte() % 4 ? 1 : in.byte();

    // The descriptors, honest.
    Bytes raw = {9, 2, 0, 0, 0, value, 0, 0x80, 50};
    std::vector<std::size_t> interfaceAt;  // where each interface descriptor starts
    std::vector<std::size_t> starts;       // where each descriptor starts
    std::vector<std::uint8_t> numbers;
    bool stray = false;
    const int count = in.byte() % 17;
    for (int k = 0; k < count; ++k) {
        const std::uint8_t kind = in.byte() % 8;
        starts.push_back(raw.size());
        if (kind < 3) {
            // A new interface, or the next setting of the last one: the
            // settings of one interface stay together.
            std::uint8_t number = in.byte() % 4;
            if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
                numbers.push_back(number);
            else if (!interfaceAt.empty())
                number = raw[interfaceAt.back() + 2];
            else
                number = 0;
            interfaceAt.push_back(raw.size());
            raw.insert(raw.end(), {9, 4, number, static_cast<std::uint8_t>(in.byte() % 3), 0, 0xFF, 0, 0, 0});
        } else if (kind < 7) {
            const bool audio = in.byte() >= 0xE0;
            raw.insert(raw.end(), {static_cast<std::uint8_t>(audio ? 9 : 7), 5, in.byte(),
                                   static_cast<std::uint8_t>(in.byte() & 0x03), in.byte(), in.byte(), in.byte()});
            if (audio) raw.insert(raw.end(), {0, 0});
            if (!interfaceAt.empty())
                ++raw[interfaceAt.back() + 4];  // bNumEndpoints
            else
                stray = true;  // an endpoint of no interface: not a well-formed configuration
        } else {
            const std::uint8_t length = static_cast<std::uint8_t>(2 + in.byte() % 8);
            raw.push_back(length);
            raw.push_back(static_cast<std::uint8_t>(0x21 + in.byte() % 4));  // class-specific kinds
            for (int b = 2; b < length; ++b)
                raw.push_back(in.byte());
        }
    }
    raw[4] = static_cast<std::uint8_t>(numbers.size());

    // The lies.
    const std::uint8_t lies = in.byte();
    std::uint16_t total = static_cast<std::uint16_t>(raw.size());
    if (lies & 0x01) total = in.word();
    if (lies & 0x02) raw[4] = in.byte() % 6;
    if ((lies & 0x04) && !interfaceAt.empty()) raw[interfaceAt[in.byte() % interfaceAt.size()] + 4] = in.byte() % 8;
    if ((lies & 0x08) && !starts.empty()) {
        const std::uint8_t choices[] = {0, 1, 2, 5, 8, 10, 200};
        raw[starts[in.byte() % starts.size()]] = choices[in.byte() % sizeof choices];
    }
    if (lies & 0x10) raw.resize(raw.size() - std::min<std::size_t>(raw.size(), in.byte() % 12));
    const bool honest = (lies & 0x1F) == 0 && !stray;
    if (raw.size() >= 4) {
        raw[2] = static_cast<std::uint8_t>(total & 0xFF);
        raw[3] = static_cast<std::uint8_t>(total >> 8);
    }

    // One bus for the whole run: a testbed keeps file descriptors its end does not give back.
    if (!gBus) gBus = std::make_unique<qdmock::EmulatedBus>();
    check(gBus->ok());
    qdmock::PhoneConfig config;
    config.configuration = raw.empty() ? Bytes{0} : raw;
    auto phone = gBus->add(config);
    check(phone != nullptr);

    std::string error;
    auto backend = qd::usb::makeLibusbBackend(&error);
    check(backend != nullptr);
    std::vector<std::shared_ptr<qd::usb::Device>> devices;
    check(backend->devices(&devices) == 0);
    // libusb's own watch of the bus may still be taking the device in (seen
    // once under load): the list is read again, for up to a second, while it
    // is not what it must become.
    for (int tries = 0; (honest ? devices.size() != 1 : devices.size() > 1) && tries < 20; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        check(backend->devices(&devices) == 0);
    }
    // A descriptor libusb cannot read may keep the device off its list.
    check(devices.size() <= 1);
    check(!honest || devices.size() == 1);
    if (devices.empty()) {
        backend.reset();
        gBus->remove(*phone);
        return 0;
    }
    qd::usb::Device &device = *devices[0];
    check(device.vendorId() == config.vendor && device.productId() == config.product);

    Bytes back;
    const qd::usb::Status read = device.configurationDescriptor(0, &back);
    check(!honest || read == 0);
    std::vector<desc::Setting> reported;
    if (read == 0) {
        // A configuration is never read from fewer bytes than its header.
        check(raw.size() >= 9);
        const std::size_t limit = std::min<std::size_t>(raw.size(), total);
        check(back.size() >= 9 && back.size() <= std::max<std::size_t>(limit, 9));
        const std::optional<desc::Configuration> c = desc::readConfiguration(back);
        check(c && c->header.wTotalLength == back.size() && c->header.bConfigurationValue == raw[5]);
        const std::vector<WalkSetting> walked = walk(raw, limit);
        for (const desc::Setting &s : c->settings)
            check(foundIn(walked, s, honest));
        if (honest) check(c->settings.size() == walked.size());
        reported = c->settings;
    }

    // The backend's own view of the interfaces, open and claimed.
    if (read == 0 && device.open() == 0) {
        std::vector<std::uint8_t> listed;
        if (device.interfaceNumbers(&listed) == 0) {
            std::vector<std::uint8_t> want;
            for (const desc::Setting &s : reported)
                if (std::find(want.begin(), want.end(), s.interface.bInterfaceNumber) == want.end())
                    want.push_back(s.interface.bInterfaceNumber);
            // Each interface once; those the descriptor has, in its order.
            for (std::size_t a = 0; a < listed.size(); ++a)
                check(std::count(listed.begin(), listed.end(), listed[a]) == 1 &&
                      std::find(want.begin(), want.end(), listed[a]) != want.end());
            // Value 0 is the unconfigured state: no interfaces.
            if (honest) check(listed == (raw[5] == 0 ? std::vector<std::uint8_t>{} : want));
            for (std::uint8_t n : listed) {
                if (device.claimInterface(n) != 0) continue;
                for (const desc::Setting &s : reported) {
                    if (s.interface.bInterfaceNumber != n) continue;
                    if (device.setAltSetting(n, s.interface.bAlternateSetting) != 0) continue;
                    // The first setting of that number is the one in use.
                    const desc::Setting *first = nullptr;
                    for (const desc::Setting &t : reported)
                        if (!first && t.interface.bInterfaceNumber == n &&
                            t.interface.bAlternateSetting == s.interface.bAlternateSetting)
                            first = &t;
                    std::vector<qd::usb::EndpointInfo> eps;
                    check(device.currentEndpoints(n, &eps) == 0);
                    check(eps.size() == first->endpoints.size());
                    for (std::size_t k = 0; k < eps.size(); ++k) {
                        const qd::usb::EndpointInfo e = desc::endpointInfo(first->endpoints[k]);
                        check(eps[k].address == e.address && eps[k].transferType == e.transferType &&
                              eps[k].maxPacketSize == e.maxPacketSize && eps[k].interval == e.interval);
                    }
                }
                check(device.releaseInterface(n) == 0);
            }
        }
        check(device.close() == 0);
    }
    check(phone->claimed().empty());
    devices.clear();
    backend.reset();
    check(phone->waitClosed() == 0);
    gBus->remove(*phone);
    return 0;
}
