// The layouts of the configuration, interface and endpoint descriptors, and
// the reader and writer that every descriptor goes through.
#include "platform/usb/descriptors.h"

#include <algorithm>
#include <cstddef>

namespace qd::usb::descriptor {
namespace {

// One field of a descriptor of type D: a byte or a little-endian word.
template <class D>
struct Field {
    std::uint8_t D::*byte = nullptr;
    std::uint16_t D::*word = nullptr;
    constexpr std::size_t size() const { return word ? 2 : 1; }
};

// The fields after bLength and bDescriptorType, in their order on the wire.
template <class D>
struct Layout;

template <>
struct Layout<ConfigurationDescriptor> {
    using D = ConfigurationDescriptor;
    static constexpr std::uint8_t type = kConfigurationType;
    static constexpr Field<D> fields[] = {
        {.word = &D::wTotalLength},   {.byte = &D::bNumInterfaces}, {.byte = &D::bConfigurationValue},
        {.byte = &D::iConfiguration}, {.byte = &D::bmAttributes},   {.byte = &D::bMaxPower},
    };
};

template <>
struct Layout<InterfaceDescriptor> {
    using D = InterfaceDescriptor;
    static constexpr std::uint8_t type = kInterfaceType;
    static constexpr Field<D> fields[] = {
        {.byte = &D::bInterfaceNumber}, {.byte = &D::bAlternateSetting},  {.byte = &D::bNumEndpoints},
        {.byte = &D::bInterfaceClass},  {.byte = &D::bInterfaceSubClass}, {.byte = &D::bInterfaceProtocol},
        {.byte = &D::iInterface},
    };
};

template <>
struct Layout<EndpointDescriptor> {
    using D = EndpointDescriptor;
    static constexpr std::uint8_t type = kEndpointType;
    // The first four fields make the standard form; the audio form has all six.
    static constexpr Field<D> fields[] = {
        {.byte = &D::bEndpointAddress}, {.byte = &D::bmAttributes}, {.word = &D::wMaxPacketSize},
        {.byte = &D::bInterval},        {.byte = &D::bRefresh},     {.byte = &D::bSynchAddress},
    };
    static constexpr std::size_t standardFields = 4;
};

// The length of a descriptor with the first n fields of its layout.
template <class D>
constexpr std::size_t lengthOf(std::size_t n = std::size(Layout<D>::fields))
{
    std::size_t length = 2;
    for (std::size_t i = 0; i < n; ++i)
        length += Layout<D>::fields[i].size();
    return length;
}

// The fields an endpoint descriptor has: the standard form's, or the audio form's.
constexpr std::size_t kStandardEndpointFields = Layout<EndpointDescriptor>::standardFields;
constexpr std::size_t kAudioEndpointFields = std::size(Layout<EndpointDescriptor>::fields);
std::size_t fieldsOf(const EndpointDescriptor &e) { return e.audio ? kAudioEndpointFields : kStandardEndpointFields; }

static_assert(lengthOf<ConfigurationDescriptor>() == 9);
static_assert(lengthOf<InterfaceDescriptor>() == 9);
static_assert(lengthOf<EndpointDescriptor>(kStandardEndpointFields) == 7);
static_assert(lengthOf<EndpointDescriptor>(kAudioEndpointFields) == 9);

// The fields of a descriptor whose bLength is at p[0]; p holds lengthOf<D>(n) bytes at least.
template <class D>
void readFields(const std::uint8_t *p, D *d, std::size_t n = std::size(Layout<D>::fields))
{
    std::size_t at = 2;
    for (std::size_t i = 0; i < n; ++i) {
        const Field<D> &f = Layout<D>::fields[i];
        if (f.word)
            d->*f.word = static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
        else
            d->*f.byte = p[at];
        at += f.size();
    }
}

template <class D>
void writeFields(const D &d, std::vector<std::uint8_t> *out, std::size_t n = std::size(Layout<D>::fields))
{
    out->push_back(static_cast<std::uint8_t>(lengthOf<D>(n)));
    out->push_back(Layout<D>::type);
    for (std::size_t i = 0; i < n; ++i) {
        const Field<D> &f = Layout<D>::fields[i];
        if (f.word) {
            out->push_back(static_cast<std::uint8_t>((d.*f.word) & 0xFF));
            out->push_back(static_cast<std::uint8_t>((d.*f.word) >> 8));
        } else {
            out->push_back(d.*f.byte);
        }
    }
    out->insert(out->end(), d.extra.begin(), d.extra.end());
}

}  // namespace

std::optional<Configuration> readConfiguration(const std::vector<std::uint8_t> &raw)
{
    if (raw.size() < lengthOf<ConfigurationDescriptor>()) return std::nullopt;
    Configuration c;
    readFields(raw.data(), &c.header);
    std::vector<std::uint8_t> *extra = &c.header.extra;  // where a descriptor of another kind goes
    std::size_t i = raw[0];
    if (raw[0] < 2) i = raw.size();  // a header that gives no length: nothing behind it is read
    while (i + 2 <= raw.size()) {
        const std::uint8_t length = raw[i];
        if (length < 2 || i + length > raw.size()) break;
        const std::uint8_t type = raw[i + 1];
        if (type == kInterfaceType && length >= lengthOf<InterfaceDescriptor>()) {
            Setting s;
            readFields(&raw[i], &s.interface);
            c.settings.push_back(std::move(s));
            extra = &c.settings.back().interface.extra;
        } else if (type == kEndpointType && length >= lengthOf<EndpointDescriptor>(kStandardEndpointFields) &&
                   !c.settings.empty()) {
            EndpointDescriptor e;
            e.audio = length >= lengthOf<EndpointDescriptor>(kAudioEndpointFields);
            readFields(&raw[i], &e, fieldsOf(e));
            std::vector<EndpointDescriptor> &endpoints = c.settings.back().endpoints;
            endpoints.push_back(std::move(e));
            extra = &endpoints.back().extra;
        } else {
            extra->insert(extra->end(), raw.begin() + static_cast<std::ptrdiff_t>(i),
                          raw.begin() + static_cast<std::ptrdiff_t>(i + length));
        }
        i += length;
    }
    return c;
}

std::vector<std::uint8_t> writeConfiguration(const Configuration &configuration)
{
    std::vector<std::uint8_t> out;
    writeFields(configuration.header, &out);
    for (const Setting &s : configuration.settings) {
        writeFields(s.interface, &out);
        for (const EndpointDescriptor &e : s.endpoints)
            writeFields(e, &out, fieldsOf(e));
    }
    const std::size_t total = std::min<std::size_t>(out.size(), 0xFFFF);
    out[2] = static_cast<std::uint8_t>(total & 0xFF);
    out[3] = static_cast<std::uint8_t>(total >> 8);
    return out;
}

EndpointInfo endpointInfo(const EndpointDescriptor &endpoint)
{
    EndpointInfo info;
    info.address = endpoint.bEndpointAddress;
    info.transferType = endpoint.bmAttributes & 0x03;
    info.maxPacketSize = endpoint.wMaxPacketSize;
    info.interval = endpoint.bInterval;
    return info;
}

EndpointDescriptor endpointDescriptor(const EndpointInfo &endpoint)
{
    EndpointDescriptor d;
    d.bEndpointAddress = endpoint.address;
    d.bmAttributes = endpoint.transferType;
    d.wMaxPacketSize = endpoint.maxPacketSize;
    d.bInterval = endpoint.interval;
    return d;
}

}  // namespace qd::usb::descriptor
