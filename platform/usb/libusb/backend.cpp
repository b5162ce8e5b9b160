// The backend over libusb-1.0: the devices attached to this computer.
//
// Each Device holds one reference on its libusb_device and, while open, a
// handle; all of them share the context, which goes with the last of them.
// Descriptors come from libusb's own copy (no transfer to the device), so
// they can be read whether the device is open or not.
#include "qd/libusb_backend.h"

#include "platform/usb/descriptors.h"
#include "platform/usb/libusb/libusb_status.h"
#include "usb/IOUSBServices.h"

#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qd::usb {
namespace {

constexpr Status kOk = kIOReturnSuccess;

class Context {
public:
    explicit Context(libusb_context *ctx) : ctx_(ctx) {}
    ~Context() { libusb_exit(ctx_); }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    libusb_context *get() const { return ctx_; }

private:
    libusb_context *ctx_;
};

struct ConfigDeleter {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

std::vector<std::uint8_t> bytes(const unsigned char *extra, int length)
{
    if (!extra || length <= 0) return {};
    return std::vector<std::uint8_t>(extra, extra + length);
}

// What libusb's parse holds: for a descriptor cut short (its total length
// ends inside it) libusb keeps a count but no array behind it, so a count is
// good only with its array.
int interfaceCount(const libusb_config_descriptor &c) { return c.interface ? c.bNumInterfaces : 0; }
int settingCount(const libusb_interface &i) { return i.altsetting ? i.num_altsetting : 0; }
int endpointCount(const libusb_interface_descriptor &s) { return s.endpoint ? s.bNumEndpoints : 0; }

// The bytes of a configuration descriptor as the device sent them: libusb
// keeps every descriptor it does not parse in the `extra` of the item it
// follows, so writing the items back in order gives the original layout.
std::vector<std::uint8_t> rawBytes(const libusb_config_descriptor &c)
{
    descriptor::Configuration out;
    out.header.bNumInterfaces = c.bNumInterfaces;
    out.header.bConfigurationValue = c.bConfigurationValue;
    out.header.iConfiguration = c.iConfiguration;
    out.header.bmAttributes = c.bmAttributes;
    out.header.bMaxPower = c.MaxPower;
    out.header.extra = bytes(c.extra, c.extra_length);
    for (int i = 0; i < interfaceCount(c); ++i) {
        const libusb_interface &in = c.interface[i];
        for (int a = 0; a < settingCount(in); ++a) {
            const libusb_interface_descriptor &s = in.altsetting[a];
            descriptor::Setting setting;
            setting.interface.bInterfaceNumber = s.bInterfaceNumber;
            setting.interface.bAlternateSetting = s.bAlternateSetting;
            setting.interface.bNumEndpoints = static_cast<std::uint8_t>(endpointCount(s));
            setting.interface.bInterfaceClass = s.bInterfaceClass;
            setting.interface.bInterfaceSubClass = s.bInterfaceSubClass;
            setting.interface.bInterfaceProtocol = s.bInterfaceProtocol;
            setting.interface.iInterface = s.iInterface;
            setting.interface.extra = bytes(s.extra, s.extra_length);
            for (int e = 0; e < endpointCount(s); ++e) {
                const libusb_endpoint_descriptor &ep = s.endpoint[e];
                descriptor::EndpointDescriptor d;
                d.bEndpointAddress = ep.bEndpointAddress;
                d.bmAttributes = ep.bmAttributes;
                d.wMaxPacketSize = ep.wMaxPacketSize;
                d.bInterval = ep.bInterval;
                d.audio = ep.bLength >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE;
                d.bRefresh = ep.bRefresh;
                d.bSynchAddress = ep.bSynchAddress;
                d.extra = bytes(ep.extra, ep.extra_length);
                setting.endpoints.push_back(std::move(d));
            }
            out.settings.push_back(std::move(setting));
        }
    }
    return descriptor::writeConfiguration(out);
}

EndpointInfo endpointInfo(const libusb_endpoint_descriptor &e)
{
    EndpointInfo info;
    info.address = e.bEndpointAddress;
    info.transferType = e.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
    info.maxPacketSize = e.wMaxPacketSize;
    info.interval = e.bInterval;
    return info;
}

// libusb treats a timeout of 0 as "wait for ever"; a request here always ends.
unsigned boundedTimeout(unsigned ms) { return ms == 0 ? 1 : ms; }

class LibusbDevice : public Device {
public:
    LibusbDevice(std::shared_ptr<Context> context, libusb_device *device, const libusb_device_descriptor &desc)
        : context_(std::move(context)), device_(libusb_ref_device(device)), vendor_(desc.idVendor),
          product_(desc.idProduct), configurations_(desc.bNumConfigurations),
          bus_(libusb_get_bus_number(device)), address_(libusb_get_device_address(device))
    {
        std::uint8_t ports[8];
        int depth = libusb_get_port_numbers(device, ports, sizeof ports);
        for (int i = 0; i < depth; ++i)
            port_ += (i == 0 ? std::to_string(bus_) + "-" : std::string(".")) + std::to_string(ports[i]);
    }

    ~LibusbDevice() override
    {
        closeHandle();
        libusb_unref_device(device_);
    }

    std::uint16_t vendorId() const override { return vendor_; }
    std::uint16_t productId() const override { return product_; }
    std::uint8_t busNumber() const override { return bus_; }
    std::uint8_t deviceAddress() const override { return address_; }
    std::string portPath() const override { return port_; }

    Status open() override
    {
        std::lock_guard lock(mutex_);
        if (handle_) return kIOReturnExclusiveAccess;
        libusb_device_handle *h = nullptr;
        int r = libusb_open(device_, &h);
        if (r != 0) return libusbStatus(r);
        // A kernel driver holding an interface is detached on claim and
        // given back on release (not supported everywhere: then nothing).
        libusb_set_auto_detach_kernel_driver(h, 1);
        handle_ = h;
        active_.reset();
        alt_.clear();
        return kOk;
    }

    Status close() override
    {
        std::lock_guard lock(mutex_);
        if (!handle_) return kIOReturnNotOpen;
        closeHandle();
        return kOk;
    }

    Status configurationCount(std::uint8_t *count) override
    {
        *count = configurations_;
        return kOk;
    }

    Status configurationDescriptor(std::uint8_t index, std::vector<std::uint8_t> *raw) override
    {
        if (index >= configurations_) return kIOReturnNotFound;
        ConfigPtr c;
        if (Status st = config(index, &c)) return st;
        *raw = rawBytes(*c);
        return kOk;
    }

    Status setConfiguration(std::uint8_t value) override
    {
        std::lock_guard lock(mutex_);
        if (!handle_) return kIOReturnNotOpen;
        if (!claimed_.empty()) return kIOReturnExclusiveAccess;
        if (value != 0) {
            ConfigPtr c;
            if (Status st = configByValue(value, &c)) return st;
        }
        int r = libusb_set_configuration(handle_, value);
        if (r != 0) return libusbStatus(r);
        active_ = value;
        alt_.clear();  // a configuration starts with setting 0 on every interface
        return kOk;
    }

    Status interfaceNumbers(std::vector<std::uint8_t> *numbers) override
    {
        std::lock_guard lock(mutex_);
        numbers->clear();
        ConfigPtr c;
        Status st = activeConfig(&c);
        if (st != kOk || !c) return st;
        for (int i = 0; i < interfaceCount(*c); ++i)
            if (settingCount(c->interface[i]) > 0) {
                std::uint8_t n = c->interface[i].altsetting[0].bInterfaceNumber;
                if (std::find(numbers->begin(), numbers->end(), n) == numbers->end()) numbers->push_back(n);
            }
        return kOk;
    }

    Status claimInterface(std::uint8_t number) override
    {
        std::lock_guard lock(mutex_);
        if (!handle_) return kIOReturnNotOpen;
        ConfigPtr c;
        Status st = activeConfig(&c);
        if (st != kOk) return st;
        if (!c || !findInterface(*c, number)) return kIOReturnNotFound;
        if (claimed_.count(number)) return kIOReturnExclusiveAccess;
        int r = libusb_claim_interface(handle_, number);
        if (r != 0) return libusbStatus(r);
        claimed_.insert(number);
        return kOk;
    }

    Status releaseInterface(std::uint8_t number) override
    {
        std::lock_guard lock(mutex_);
        if (!handle_ || !claimed_.erase(number)) return kIOReturnNotOpen;
        return libusbStatus(libusb_release_interface(handle_, number));
    }

    Status currentEndpoints(std::uint8_t number, std::vector<EndpointInfo> *endpoints) override
    {
        std::lock_guard lock(mutex_);
        if (!handle_ || !claimed_.count(number)) return kIOReturnNotOpen;
        ConfigPtr c;
        Status st = activeConfig(&c);
        if (st != kOk) return st;
        const libusb_interface_descriptor *s = c ? findSetting(*c, number, settingOf(number)) : nullptr;
        endpoints->clear();
        if (!s) return c && findInterface(*c, number) ? kOk : kIOReturnNotFound;
        for (int e = 0; e < endpointCount(*s); ++e)
            endpoints->push_back(endpointInfo(s->endpoint[e]));
        return kOk;
    }

    Status setAltSetting(std::uint8_t number, std::uint8_t setting) override
    {
        std::lock_guard lock(mutex_);
        if (!handle_ || !claimed_.count(number)) return kIOReturnNotOpen;
        ConfigPtr c;
        Status st = activeConfig(&c);
        if (st != kOk) return st;
        if (!c || !findSetting(*c, number, setting)) return kIOReturnNotFound;
        int r = libusb_set_interface_alt_setting(handle_, number, setting);
        if (r != 0) return libusbStatus(r);
        alt_[number] = setting;
        return kOk;
    }

    Status controlTransfer(const SetupPacket &setup, std::uint8_t *data, std::uint32_t *done,
                           unsigned timeoutMs) override
    {
        *done = 0;
        libusb_device_handle *h = openHandle();
        if (!h) return kIOReturnNotOpen;
        int r = libusb_control_transfer(h, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
                                        setup.wLength ? data : nullptr, setup.wLength, boundedTimeout(timeoutMs));
        if (r < 0) return libusbStatus(r);
        *done = static_cast<std::uint32_t>(r);
        return kOk;
    }

    Status readEndpoint(const EndpointInfo &endpoint, std::uint8_t *buffer, std::uint32_t *length,
                        unsigned timeoutMs) override
    {
        const std::uint32_t room = *length;
        *length = 0;
        libusb_device_handle *h = openHandle();
        if (!h) return kIOReturnNotOpen;
        if (endpoint.direction() != 1) return kIOReturnBadArgument;
        if (room > static_cast<std::uint32_t>(INT32_MAX)) return kIOReturnBadArgument;
        int transferred = 0;
        int r;
        switch (endpoint.transferType) {
        case LIBUSB_TRANSFER_TYPE_INTERRUPT:
            r = libusb_interrupt_transfer(h, endpoint.address, buffer, static_cast<int>(room), &transferred,
                                          boundedTimeout(timeoutMs));
            break;
        case LIBUSB_TRANSFER_TYPE_BULK:
            r = libusb_bulk_transfer(h, endpoint.address, buffer, static_cast<int>(room), &transferred,
                                     boundedTimeout(timeoutMs));
            break;
        default:
            return kIOReturnUnsupported;  // isochronous and control endpoints are not read this way
        }
        // Bytes that arrived before a failure are still delivered.
        *length = transferred > 0 ? static_cast<std::uint32_t>(transferred) : 0;
        return libusbStatus(r);
    }

private:
    // Gives back every claimed interface, then the handle. The lock is held by the caller.
    void closeHandle()
    {
        if (!handle_) return;
        for (std::uint8_t n : claimed_) libusb_release_interface(handle_, n);
        claimed_.clear();
        alt_.clear();
        active_.reset();
        libusb_close(handle_);
        handle_ = nullptr;
    }

    libusb_device_handle *openHandle()
    {
        std::lock_guard lock(mutex_);
        return handle_;
    }

    Status config(std::uint8_t index, ConfigPtr *out) const
    {
        libusb_config_descriptor *c = nullptr;
        int r = libusb_get_config_descriptor(device_, index, &c);
        if (r != 0) return libusbStatus(r);
        out->reset(c);
        return kOk;
    }

    // Found by index, read as configurationDescriptor reads it: libusb's
    // own lookup by value reads a descriptor that lies about its total
    // length otherwise, so that its pipes would not be the endpoints listed.
    Status configByValue(std::uint8_t value, ConfigPtr *out) const
    {
        for (std::uint8_t i = 0; i < configurations_; ++i) {
            ConfigPtr c;
            if (config(i, &c) != kOk || c->bConfigurationValue != value) continue;
            *out = std::move(c);
            return kOk;
        }
        return kIOReturnNotFound;
    }

    // The active configuration: the one set through this handle, else the
    // device's own; null when the device is unconfigured. Lock held by the caller.
    Status activeConfig(ConfigPtr *out)
    {
        out->reset();
        if (!handle_) return kIOReturnNotOpen;
        if (!active_) {
            int value = 0;
            int r = libusb_get_configuration(handle_, &value);
            if (r != 0) return libusbStatus(r);
            active_ = static_cast<std::uint8_t>(value);
        }
        if (*active_ == 0) return kOk;
        Status st = configByValue(*active_, out);
        return st == static_cast<Status>(kIOReturnNotFound) ? kOk : st;
    }

    static const libusb_interface *findInterface(const libusb_config_descriptor &c, std::uint8_t number)
    {
        for (int i = 0; i < interfaceCount(c); ++i)
            if (settingCount(c.interface[i]) > 0 && c.interface[i].altsetting[0].bInterfaceNumber == number)
                return &c.interface[i];
        return nullptr;
    }

    static const libusb_interface_descriptor *findSetting(const libusb_config_descriptor &c, std::uint8_t number,
                                                          std::uint8_t setting)
    {
        const libusb_interface *in = findInterface(c, number);
        if (!in) return nullptr;
        for (int a = 0; a < settingCount(*in); ++a)
            if (in->altsetting[a].bAlternateSetting == setting) return &in->altsetting[a];
        return nullptr;
    }

    // The setting in use: the last one set through this handle, 0 until then.
    std::uint8_t settingOf(std::uint8_t number) const
    {
        auto a = alt_.find(number);
        return a == alt_.end() ? 0 : a->second;
    }

    std::shared_ptr<Context> context_;  // declared first: goes last
    libusb_device *device_;
    const std::uint16_t vendor_, product_;
    const std::uint8_t configurations_, bus_, address_;
    std::string port_;  // "bus-port.port...", empty when libusb cannot tell

    mutable std::mutex mutex_;
    libusb_device_handle *handle_ = nullptr;
    std::optional<std::uint8_t> active_;
    std::set<std::uint8_t> claimed_;
    std::map<std::uint8_t, std::uint8_t> alt_;
};

class LibusbBackend : public Backend {
public:
    explicit LibusbBackend(std::shared_ptr<Context> context) : context_(std::move(context)) {}

    std::string name() const override { return "libusb"; }

    // The same attached device gives the same Device object while one is
    // alive, so that it is open once, whichever lookup found it. In the
    // order of bus number, then address.
    Status devices(std::vector<std::shared_ptr<Device>> *out) override
    {
        out->clear();
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(context_->get(), &list);
        if (n < 0) return libusbStatus(static_cast<int>(n));
        std::lock_guard lock(mutex_);
        std::map<libusb_device *, std::weak_ptr<LibusbDevice>> seen;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device *d = list[i];
            std::shared_ptr<LibusbDevice> device;
            auto known = known_.find(d);
            if (known != known_.end()) device = known->second.lock();
            if (!device) {
                libusb_device_descriptor desc{};
                if (libusb_get_device_descriptor(d, &desc) != 0) continue;
                device = std::make_shared<LibusbDevice>(context_, d, desc);
            }
            seen[d] = device;
            out->push_back(device);
        }
        known_ = std::move(seen);
        libusb_free_device_list(list, 1);
        // libusb lists the newest first; the bus order is by bus and address.
        std::stable_sort(out->begin(), out->end(), [](const auto &a, const auto &b) {
            return std::pair(a->busNumber(), a->deviceAddress()) < std::pair(b->busNumber(), b->deviceAddress());
        });
        return kOk;
    }

private:
    std::shared_ptr<Context> context_;
    std::mutex mutex_;
    std::map<libusb_device *, std::weak_ptr<LibusbDevice>> known_;
};

}  // namespace

std::shared_ptr<Backend> makeLibusbBackend(std::string *error)
{
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r != 0) {
        if (error) *error = std::string("libusb could not be initialised: ") + libusb_strerror(r);
        return nullptr;
    }
    return std::make_shared<LibusbBackend>(std::make_shared<Context>(ctx));
}

}  // namespace qd::usb
