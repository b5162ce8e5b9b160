// The emulated phone: a device record for the testbed, and the usbdevfs
// ioctls libusb issues, answered the way the phone answers them.
#include "emulated_phone.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace qdmock {

namespace {

// Plays the phone's side of usbdevfs under umockdev, so that libusb runs its real code against a
// scripted device. The bus turns a PhoneConfig into a testbed record, a FIFO at the device node
// and an ioctl handler, and handle() answers the calls that arrive there. A submitted URB goes
// through control() or read(), which either finish it at once or park it in pending_ until it is
// discarded; reap() then hands finished ones back in order. A device's state sits behind one
// mutex, since tests read its log through Phone, which shares ownership of the device with the
// bus.
constexpr std::uint8_t kNotifyEndpoint = 0x81;

std::string hexBytes(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        if (!out.empty()) out += ' ';
        out += b;
    }
    return out;
}

// No separators here: the record's binary attribute is one run of hex digits, so the bytes 0x12
// 0x01 become "1201".
std::string hexString(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    char b[4];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

}  // namespace

// Newline, backslash and quote get C escapes, and other bytes outside printable ASCII get exactly
// three octal digits, so a digit that follows cannot be read as part of the escape. The bytes 0x35
// 0x03 0x00 become "5\003\000" with the quotes around them.
std::string quote(const std::vector<std::uint8_t> &bytes)
{
    std::string out = "\"";
    for (std::uint8_t c : bytes) {
        if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char b[8];
            std::snprintf(b, sizeof b, "\\%03o", c);
            out += b;
        }
    }
    return out + "\"";
}

// Tests compare these lines literally, so a change of wording or spacing here breaks their
// expected wire logs.
std::string describe(const WireEvent &e)
{
    switch (e.kind) {
    case WireEvent::Kind::SetConfiguration: return "set-configuration " + std::to_string(e.first);
    case WireEvent::Kind::Claim: return "claim " + std::to_string(e.first);
    case WireEvent::Kind::Release: return "release " + std::to_string(e.first);
    case WireEvent::Kind::Connect: return "connect " + std::to_string(e.first);
    case WireEvent::Kind::SetInterface:
        return "set-interface " + std::to_string(e.first) + " " + std::to_string(e.second);
    case WireEvent::Kind::Control:
        return "control " + hexBytes(e.setup) + " " + quote(e.data) + " -> " + std::to_string(e.status);
    case WireEvent::Kind::Read: {
        char ep[8];
        std::snprintf(ep, sizeof ep, "%02x", e.endpoint);
        // For a read, second holds the URB type that submit() stored, not an alternate setting.
        return std::string("read ") + ep + (e.second == USBDEVFS_URB_TYPE_BULK ? " bulk " : " interrupt ") +
               quote(e.data) + " -> " + std::to_string(e.status);
    }
    }
    return "?";
}

std::vector<std::string> describe(const std::vector<WireEvent> &events)
{
    std::vector<std::string> out;
    for (const WireEvent &e : events) out.push_back(describe(e));
    return out;
}

// The 18 bytes of a USB device descriptor. Vendor and product go low byte first, so product 0x0023
// is stored as 0x23 0x00. The last byte announces one configuration, which has to agree with
// bNumConfigurations in record().
std::vector<std::uint8_t> deviceDescriptor(std::uint16_t vendor, std::uint16_t product)
{
    return {18,   0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,   static_cast<std::uint8_t>(vendor & 0xFF),
            static_cast<std::uint8_t>(vendor >> 8),   static_cast<std::uint8_t>(product & 0xFF),
            static_cast<std::uint8_t>(product >> 8),  0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
}

// The total length 0x45 in the first row is 69 bytes: 9 for the configuration, 2 x 9 for the
// interface settings and 6 x 7 for the endpoints. Adding or removing an endpoint means changing
// both this total and the endpoint count 0x06 of setting 1.
std::vector<std::uint8_t> configurationDescriptor()
{
    return {
        0x09, 0x02, 0x45, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // one interface, value 1, 100 mA
        0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 0, setting 0, no endpoints
        0x09, 0x04, 0x00, 0x01, 0x06, 0xFF, 0x00, 0x00, 0x00,  // interface 0, setting 1, six endpoints
        0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x08,              // interrupt IN, notifications
        0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              // bulk OUT
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              // bulk IN
        0x07, 0x05, 0x03, 0x01, 0x10, 0x00, 0x01,              // isochronous OUT
        0x07, 0x05, 0x83, 0x01, 0x10, 0x00, 0x01,              // isochronous IN
        0x07, 0x05, 0x84, 0x01, 0x10, 0x00, 0x01,              // isochronous IN
    };
}

// One device: its record, its node (a FIFO) and the handler's state.
//
// The node is a FIFO because libusb polls it for "writable" to learn that a
// URB has finished: the handler keeps the FIFO full while nothing is
// finished, and drains it when something is, so libusb sleeps until then.
class EmulatedDevice {
public:
    explicit EmulatedDevice(const PhoneConfig &config) : config_(config)
    {
        // The device starts out configured, as the record's bConfigurationValue says too, so an
        // interface can be claimed without a set-configuration first.
        configuration_ = firstValue();
        char node[32];
        // Both numbers are padded to three digits, as usbfs names its nodes: bus 1 and address 5
        // give /dev/bus/usb/001/005.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", config.bus, config.address);
        devnode_ = node;
    }

    // Frees what the queues still own, including URBs that were never reaped. detachFrom() has to
    // come before this, because the handler's signals carry a bare pointer to this object.
    ~EmulatedDevice()
    {
        for (Urb &u : pending_) u.drop();
        for (Urb &u : finished_) u.drop();
        for (Urb &u : reaped_) u.drop();
        for (GObject *c : clients_) g_object_unref(c);
        if (fifo_ >= 0) ::close(fifo_);
    }

    const std::string &devnode() const { return devnode_; }

    std::vector<std::uint8_t> configuration() const
    {
        return config_.configuration.empty() ? configurationDescriptor() : config_.configuration;
    }
    // Byte 5 of a configuration descriptor is its bConfigurationValue. A custom descriptor too
    // short to have that byte counts as value 1, like the built-in one.
    unsigned firstValue() const { return config_.configuration.size() > 5 ? config_.configuration[5] : 1; }
    // A custom descriptor may have more interfaces and settings than the built-in one, so handle()
    // drops its limits on those numbers when this is true.
    bool custom() const { return !config_.configuration.empty(); }

    // Takes the ioctl handler off the node.
    void detachFrom(UMockdevTestbed *testbed)
    {
        // Makes a second call harmless, and covers a device whose handler was never attached.
        if (!handler_) return;
        umockdev_testbed_detach_ioctl(testbed, devnode_.c_str(), nullptr);
        g_signal_handlers_disconnect_by_data(handler_, this);
        g_object_unref(handler_);
        handler_ = nullptr;
    }

    // Where the device is in sysfs, below /sys.
    std::string sysfsPath() const
    {
        char path[96];
        std::snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", config_.bus, config_.bus,
                      config_.address);
        return path;
    }

    // The text umockdev builds the device from. In the A: lines the escaped \n is part of the
    // attribute's value, as sysfs values end in a newline, while the real newline ends the record
    // line. The descriptors attribute is the device descriptor followed directly by the
    // configuration, the layout the kernel's file has.
    std::string record() const
    {
        const std::string path = sysfsPath();
        char ids[64];
        std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", config_.vendor, config_.product);
        std::vector<std::uint8_t> all = deviceDescriptor(config_.vendor, config_.product);
        const std::vector<std::uint8_t> c = configuration();
        all.insert(all.end(), c.begin(), c.end());
        // The N: line wants the node's name below /dev, so substr(5) cuts off "/dev/".
        return std::string("P: ") + path + "\n" + "N: " + devnode_.substr(5) + "\n" + "E: DEVNAME=" + devnode_ + "\n" +
               "E: DEVTYPE=usb_device\n" + "E: DRIVER=usb\n" + "E: SUBSYSTEM=usb\n" +
               "A: busnum=" + std::to_string(config_.bus) + "\\n\n" + "A: devnum=" + std::to_string(config_.address) +
               "\\n\n" + "A: speed=12\\n\n" + "A: bConfigurationValue=" + std::to_string(firstValue()) + "\\n\n" +
               "A: bNumConfigurations=1\\n\n" + ids + "H: descriptors=" + hexString(all) + "\n";
    }

    // Turns the node into a FIFO, full. False with errno on failure.
    bool makeFifo(const std::string &rootDir)
    {
        const std::string path = rootDir + devnode_;
        // Adding the record may already have put a node at this path, and mkfifo() fails on an
        // existing file. A node that is not there is fine.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
        if (::mkfifo(path.c_str(), 0666) != 0) return false;
        // Opening for both reading and writing succeeds without a peer and lets one descriptor
        // fill and drain the FIFO. Without O_NONBLOCK, fill() would hang on the full FIFO and
        // drain() on the empty one.
        fifo_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0) return false;
        ::fcntl(fifo_, F_SETPIPE_SZ, 4096);
        fill();
        return true;
    }

    gboolean handle(UMockdevIoctlClient *client)
    {
        // Held for the whole request, so the helpers called from here rely on it and must not lock
        // again: the mutex is not recursive.
        std::lock_guard lock(mutex_);
        ++ioctls_;
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        // A configured error answers each call of that request before any state changes, so
        // nothing is logged. With EBUSY for USBDEVFS_DISCONNECT_CLAIM, the wire of a failed open
        // shows the set-configuration and no claim. The call still counts in ioctls_.
        auto failure = config_.ioctlErrors.find(request);
        if (failure != config_.ioctlErrors.end()) {
            umockdev_ioctl_client_complete(client, -1, failure->second);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            if (!caps) return answer(client, -1, EFAULT);
            // The first flag lets libusb send a large transfer as one URB instead of splitting it;
            // the second says finished URBs can still be reaped after a disconnect.
            std::uint32_t flags = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(caps->data, &flags, sizeof flags);
            g_object_unref(caps);
            return answer(client, 0, 0);
        }
        case USBDEVFS_SETCONFIGURATION: {
            unsigned value = 0;
            if (!readArg(arg, &value)) return answer(client, -1, EFAULT);
            // Value 0 unconfigures the device; claims then fail with ENOENT until the
            // configuration is set again.
            if (value != 0 && value != firstValue()) return answer(client, -1, EINVAL);
            if (!claimed_.empty()) return answer(client, -1, EBUSY);
            configuration_ = value;
            // A new configuration puts the interface back to setting 0, where the notification
            // endpoint does not exist. Reads of 0x81 then stay pending until setting 1 is
            // selected.
            alt_ = 0;
            log(WireEvent{WireEvent::Kind::SetConfiguration, value, 0, {}, {}, 0, 0});
            return answer(client, 0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_DISCONNECT_CLAIM: {
            unsigned number = 0;  // the first member of both arguments
            if (!readArg(arg, &number)) return answer(client, -1, EFAULT);
            // The built-in descriptor has interface 0 alone. Both ways of claiming log the same
            // event, so tests need not care which one libusb picks.
            if ((number != 0 && !custom()) || configuration_ != firstValue()) return answer(client, -1, ENOENT);
            if (claimed_.count(number)) return answer(client, -1, EBUSY);
            claimed_.insert(number);
            log(WireEvent{WireEvent::Kind::Claim, number, 0, {}, {}, 0, 0});
            return answer(client, 0, 0);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            unsigned number = 0;
            if (!readArg(arg, &number)) return answer(client, -1, EFAULT);
            // erase() returns 0 for an interface that is not claimed, so a second release fails
            // and leaves no event.
            if (!claimed_.erase(number)) return answer(client, -1, EINVAL);
            log(WireEvent{WireEvent::Kind::Release, number, 0, {}, {}, 0, 0});
            return answer(client, 0, 0);
        }
        case USBDEVFS_IOCTL: {
            usbdevfs_ioctl command{};
            if (!readArg(arg, &command)) return answer(client, -1, EFAULT);
            // USBDEVFS_IOCTL wraps a request for an interface's driver. Reattaching the kernel
            // driver is the one answered here, and it shows up as "connect 0" after the release.
            if (command.ioctl_code != static_cast<int>(USBDEVFS_CONNECT)) return answer(client, -1, ENOTTY);
            log(WireEvent{WireEvent::Kind::Connect, static_cast<unsigned>(command.ifno), 0, {}, {}, 0, 0});
            return answer(client, 0, 0);
        }
        case USBDEVFS_SETINTERFACE: {
            usbdevfs_setinterface set{};
            if (!readArg(arg, &set)) return answer(client, -1, EFAULT);
            // The claim has to come first, which fixes the order claim, then set-interface, in the
            // wire log.
            if (!claimed_.count(set.interface)) return answer(client, -1, EINVAL);
            if (set.altsetting > 1 && !custom()) return answer(client, -1, EINVAL);
            alt_ = set.altsetting;
            log(WireEvent{WireEvent::Kind::SetInterface, set.interface, set.altsetting, {}, {}, 0, 0});
            return answer(client, 0, 0);
        }
        case USBDEVFS_SUBMITURB: return submit(client, arg);
        case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
        case USBDEVFS_DISCARDURB: {
            unsigned long address = 0;
            // For this request the argument is itself the client's URB address, not a pointer to
            // one, so it is copied as it stands and not resolved.
            std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->urb->client_addr != address) continue;
                // Copied before erase() destroys the element. The references move with the copy,
                // and finish() puts them into finished_.
                Urb u = *it;
                pending_.erase(it);
                // A discarded URB still has to be reaped, so it finishes with -ENOENT, the status
                // of a cancelled URB. A timed-out read is therefore logged as "-> -2", and only at
                // this moment.
                finish(u, -ENOENT, 0);
                return answer(client, 0, 0);
            }
            // A URB that has already finished is no longer in pending_ and ends up here; its
            // result is waiting in finished_.
            return answer(client, -1, EINVAL);
        }
        default: return FALSE;  // umockdev's defaults
        }
    }

    void connected(UMockdevIoctlClient *client)
    {
        std::lock_guard lock(mutex_);
        ++opens_;
        // The reference keeps the client object alive after it closes, so openClients() can still
        // ask whether it is connected. opens_ never goes down.
        clients_.push_back(G_OBJECT(g_object_ref(client)));
    }

    std::vector<WireEvent> wire() const
    {
        std::lock_guard lock(mutex_);
        return wire_;
    }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    int opens() const
    {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int openClients() const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (GObject *c : clients_)
            if (umockdev_ioctl_client_get_connected(UMOCKDEV_IOCTL_CLIENT(c))) ++n;
        return n;
    }
    int ioctls() const
    {
        std::lock_guard lock(mutex_);
        return ioctls_;
    }
    std::set<unsigned> claimed() const
    {
        std::lock_guard lock(mutex_);
        return claimed_;
    }

private:
    // A URB in flight and the event it will be logged as. Copies share the same two references
    // without adding any, so just one of them may be kept in a queue and dropped. Moving a URB
    // between queues hands that ownership on.
    struct Urb {
        UMockdevIoctlData *urb = nullptr;  // the client's struct usbdevfs_urb
        UMockdevIoctlData *buffer = nullptr;
        WireEvent event;
        void drop()
        {
            if (buffer) g_object_unref(buffer);
            if (urb) g_object_unref(urb);
            buffer = urb = nullptr;
        }
        usbdevfs_urb *get() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
    };

    static gboolean answer(UMockdevIoctlClient *client, long result, int error)
    {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    }

    // Copies a T out of the client's memory, from where the ioctl argument points. False means it
    // could not be read, which callers answer with EFAULT.
    template <typename T>
    static bool readArg(UMockdevIoctlData *arg, T *out)
    {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
        if (!d) return false;
        std::memcpy(out, d->data, sizeof(T));
        g_object_unref(d);
        return true;
    }

    void log(WireEvent e) { wire_.push_back(std::move(e)); }

    // Keeps the FIFO full (libusb's poll sleeps) or empty (it wakes up to reap).
    void fill()
    {
        static const char chunk[4096] = {};
        // Writes until the FIFO takes no more, so this works whatever capacity the pipe really
        // got.
        while (fifo_ >= 0 && ::write(fifo_, chunk, sizeof chunk) > 0) {
        }
    }
    void drain()
    {
        char chunk[4096];
        while (fifo_ >= 0 && ::read(fifo_, chunk, sizeof chunk) > 0) {
        }
    }

    // Counts as well as looks up, so it must be called exactly once per request. Each kind has its
    // own count starting at 1, and nth 0 matches every request of its kind. A fault {Out, 3,
    // -EPIPE} lets two commands through and stalls the third. The first match in the list wins.
    const Fault *faultFor(Request request)
    {
        int &count = requests_[static_cast<int>(request)];
        ++count;
        for (const Fault &f : config_.faults)
            if (f.request == request && (f.nth == 0 || f.nth == count)) return &f;
        return nullptr;
    }

    // Ends a URB: stores the result, logs the event, queues it for reap() and wakes libusb. Events
    // are thus logged in the order they finish, not the order they were submitted.
    void finish(Urb u, int status, int actual)
    {
        u.get()->status = status;
        u.get()->actual_length = actual;
        u.event.status = status;
        // Data that came from the phone is known only now. In a control buffer it starts after the
        // 8 setup bytes, in a read at 0. The data of an OUT request was recorded by control()
        // before.
        if (u.event.kind == WireEvent::Kind::Read || (u.event.setup.size() == 8 && (u.event.setup[0] & 0x80)))
            u.event.data.assign(u.buffer->data + (u.event.kind == WireEvent::Kind::Control ? 8 : 0),
                                u.buffer->data + (u.event.kind == WireEvent::Kind::Control ? 8 : 0) + actual);
        log(u.event);
        finished_.push_back(u);
        drain();
    }

    // Returns success even for a request that is set to fail: as with the kernel, the failure
    // travels in the URB's status and is seen on reaping. Errors are returned here only for URBs
    // that cannot be accepted, and those paths drop the references because no queue has taken
    // them.
    gboolean submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        Urb u;
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!u.urb) return answer(client, -1, EFAULT);
        usbdevfs_urb *urb = u.get();
        if (urb->buffer_length < 0) {
            u.drop();
            return answer(client, -1, EINVAL);
        }
        if (urb->buffer_length > 0) {
            u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<std::size_t>(urb->buffer_length), nullptr);
            if (!u.buffer) {
                u.drop();
                return answer(client, -1, EFAULT);
            }
        }
        urb = u.get();  // resolving the buffer may move the URB's local copy
        std::uint8_t *data = u.buffer ? u.buffer->data : nullptr;
        const int length = urb->buffer_length;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // A control URB's buffer begins with the 8-byte setup packet, which control() reads
            // without checking again.
            if (length < 8) {
                u.drop();
                return answer(client, -1, EINVAL);
            }
            control(u, data, length);
        } else if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT || urb->type == USBDEVFS_URB_TYPE_BULK) {
            u.event.kind = WireEvent::Kind::Read;
            u.event.endpoint = urb->endpoint;
            u.event.second = urb->type;
            if (!(urb->endpoint & 0x80)) {
                u.drop();
                return answer(client, -1, EINVAL);  // the phone takes nothing on its OUT endpoints
            }
            read(u, data, length);
        } else {
            u.drop();
            return answer(client, -1, EINVAL);
        }
        return answer(client, 0, 0);
    }

    void control(Urb &u, std::uint8_t *data, int length)
    {
        u.event.kind = WireEvent::Kind::Control;
        u.event.setup.assign(data, data + 8);
        const std::uint8_t type = data[0], request = data[1];
        const std::uint16_t value = static_cast<std::uint16_t>(data[2] | (data[3] << 8));
        // wLength is limited to the room behind the setup packet, so a setup that promises more
        // cannot lead past the buffer. "ATZ\n" comes as a 12-byte URB with wLength 4.
        const int wLength = std::min(data[6] | (data[7] << 8), length - 8);
        std::uint8_t *stage = data + 8;
        const bool in = (type & 0x80) != 0;
        if (!in) u.event.data.assign(stage, stage + wLength);

        // Sends at most wLength bytes. An in request for 84 bytes still finishes with 3 when the
        // reply is "OK\n".
        auto reply = [&](const std::vector<std::uint8_t> &bytes) {
            int n = std::min(static_cast<int>(bytes.size()), wLength);
            if (n > 0) std::memcpy(stage, bytes.data(), static_cast<std::size_t>(n));
            finish(u, 0, n);
        };
        if (type == 0x42 && request == 0x12) {
            // Checked before anything is stored, so a failed command is missing from commands()
            // and makes no reply pending.
            if (const Fault *f = faultFor(Request::Out)) return fail(u, *f);
            commands_.emplace_back(reinterpret_cast<const char *>(stage), static_cast<std::size_t>(wLength));
            pendingReply_ = true;
            // The countdown starts afresh for each command: with notReady 2, each one takes three
            // reads of 0x81 until the ready notification.
            notReadyLeft_ = config_.notReady;
            return finish(u, 0, wLength);
        }
        if (type == 0xC2 && request == 0x13) {
            if (const Fault *f = faultFor(Request::In)) return fail(u, *f);
            std::vector<std::uint8_t> bytes;
            if (pendingReply_) bytes.assign(config_.reply.begin(), config_.reply.end());
            // A reply is given once; asking again before the next command yields zero bytes. A
            // faulted request returns earlier and leaves the reply pending.
            pendingReply_ = false;
            return reply(bytes);
        }
        // Standard requests do not pass through faultFor(), so they do not shift the counts of
        // configured faults, but they are logged like the others.
        if (type == 0x80 && request == 0x06 && (value >> 8) == 0x01)
            return reply(deviceDescriptor(config_.vendor, config_.product));
        if (type == 0x80 && request == 0x06 && value == 0x0200) return reply(configuration());
        if (type == 0x80 && request == 0x08) return reply({static_cast<std::uint8_t>(configuration_)});
        // -EPIPE is how a stall is reported. String descriptors end here as well.
        finish(u, -EPIPE, 0);  // a request the phone does not know
    }

    void read(Urb &u, std::uint8_t *data, int length)
    {
        // The notification endpoint exists in setting 1 only. Other reads neither count towards
        // faults nor get an answer.
        const bool notify = u.event.endpoint == kNotifyEndpoint && alt_ == 1;
        if (notify) {
            if (const Fault *f = faultFor(Request::Read)) return fail(u, *f);
        }
        if (!notify || config_.silent || !pendingReply_) {
            // Nothing goes back to this queue when a command arrives later, so a read submitted
            // before its command is not answered by it.
            pending_.push_back(u);  // nothing to say: ends when libusb gives up on it
            return;
        }
        std::vector<std::uint8_t> note;
        if (notReadyLeft_ != 0) {
            // A negative count is never lowered, so notReady -1 means the phone never becomes
            // ready.
            if (notReadyLeft_ > 0) --notReadyLeft_;
            note = config_.notReadyBytes;
        } else {
            // The second byte is the reply's length, capped to fit: "OK\n" gives '5', 3, 0. The
            // resize then cuts the notification short, so readyLength 1 leaves just '5' and the
            // client learns no length.
            note = {'5', static_cast<std::uint8_t>(std::min<std::size_t>(config_.reply.size(), 255)), 0};
            note.resize(static_cast<std::size_t>(std::clamp(config_.readyLength, 0, 3)));
        }
        int n = std::min(static_cast<int>(note.size()), length);
        if (n > 0) std::memcpy(data, note.data(), static_cast<std::size_t>(n));
        finish(u, 0, n);
    }

    void fail(Urb &u, const Fault &f)
    {
        // A held request gets no answer at all and ends through USBDEVFS_DISCARDURB, which is how
        // a timeout is played.
        if (f.hold) {
            pending_.push_back(u);
            return;
        }
        finish(u, f.urbStatus, 0);
    }

    gboolean reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
    {
        if (finished_.empty()) {
            // Refilled only once nothing is left to reap, so libusb keeps waking until it has
            // collected everything. The lock spans the check and the refill; otherwise a URB
            // finishing in between would have its wake-up overwritten.
            fill();
            return answer(client, -1, EAGAIN);
        }
        Urb u = finished_.front();
        finished_.pop_front();
        // The argument points at the client's URB pointer: make that point at the URB.
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
        if (!slot) {
            // Back to the front, so the result is not lost and the order stays.
            finished_.push_front(u);
            return answer(client, -1, EFAULT);
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
        // Kept a while: the client side is written back from them.
        reaped_.push_back(u);
        // Bounds the list: once a 17th URB is added, the oldest gives up its references.
        while (reaped_.size() > 16) {
            reaped_.front().drop();
            reaped_.pop_front();
        }
        return TRUE;
    }

    // This and devnode_ do not change after construction, so they are read without the lock.
    const PhoneConfig config_;
    std::string devnode_;
    int fifo_ = -1;

    mutable std::mutex mutex_;
    unsigned configuration_ = 1;  // the active configuration's value
    unsigned alt_ = 0;
    std::set<unsigned> claimed_;
    bool pendingReply_ = false;
    // Not-ready notifications still to send before the ready one; negative means without end.
    int notReadyLeft_ = 0;
    // Indexed by the Request value, so a new kind of request needs another slot.
    int requests_[3] = {0, 0, 0};
    // Submitted and unanswered, done but not yet collected, and collected. A URB is in one of them
    // at a time.
    std::deque<Urb> pending_, finished_, reaped_;
    std::vector<WireEvent> wire_;
    std::vector<std::string> commands_;
    int opens_ = 0, ioctls_ = 0;
    std::vector<GObject *> clients_;

    friend class EmulatedBus;
    UMockdevIoctlBase *handler_ = nullptr;
};

namespace {

// self is a bare pointer that does not keep the device alive, which is why the bus detaches the
// handler before letting go of the device.
gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    return static_cast<EmulatedDevice *>(self)->handle(client);
}

void onConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    static_cast<EmulatedDevice *>(self)->connected(client);
}

}  // namespace

std::string Phone::devnode() const { return device_->devnode(); }
std::vector<WireEvent> Phone::wire() const { return device_->wire(); }
std::vector<std::string> Phone::commands() const { return device_->commands(); }
int Phone::opens() const { return device_->opens(); }
int Phone::openClients() const { return device_->openClients(); }
int Phone::ioctls() const { return device_->ioctls(); }
std::set<unsigned> Phone::claimed() const { return device_->claimed(); }

// Closing is noticed with a delay, so this polls up to 100 times at 10 ms, about a second. It
// returns the number of clients still open; 0 means all have closed.
int Phone::waitClosed() const
{
    for (int i = 0; i < 100 && device_->openClients() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return device_->openClients();
}

EmulatedBus::EmulatedBus()
{
    testbed_ = umockdev_testbed_new();
    // A constructor cannot return the failure, so it is kept as text, and add() then returns null.
    if (!testbed_) error_ = "umockdev_testbed_new failed";
}

EmulatedBus::~EmulatedBus()
{
    // Handlers go first, then the testbed (libusb is gone by now).
    for (auto &d : devices_)
        d->detachFrom(testbed_);
    devices_.clear();
    if (testbed_) g_object_unref(testbed_);
}

// Finds the device by identity, not by address. The Phone has its own share in the device, so its
// log can still be read afterwards. A phone that is not on this bus changes nothing.
void EmulatedBus::remove(const Phone &phone)
{
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->get() != phone.device_.get()) continue;
        (*it)->detachFrom(testbed_);
        // sysfsPath() starts below /sys, while the testbed wants the full path.
        umockdev_testbed_remove_device(testbed_, ("/sys" + (*it)->sysfsPath()).c_str());
        devices_.erase(it);
        return;
    }
}

// The order matters: the record creates the device in the testbed, makeFifo() then replaces its
// node, and the handler is attached to that node last. A device enters devices_ only when all
// three have worked; otherwise the result is null and error_ tells which step failed.
std::unique_ptr<Phone> EmulatedBus::add(const PhoneConfig &config)
{
    if (!testbed_) return nullptr;
    auto device = std::make_shared<EmulatedDevice>(config);
    GError *err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, device->record().c_str(), &err)) {
        error_ = std::string("device record: ") + (err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    gchar *root = umockdev_testbed_get_root_dir(testbed_);
    bool fifo = device->makeFifo(root);
    g_free(root);
    if (!fifo) {
        error_ = std::string("device node: ") + std::strerror(errno);
        return nullptr;
    }
    device->handler_ = umockdev_ioctl_base_new();
    g_signal_connect(device->handler_, "handle-ioctl", G_CALLBACK(onIoctl), device.get());
    g_signal_connect(device->handler_, "client-connected", G_CALLBACK(onConnected), device.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, device->devnode().c_str(), device->handler_, &err)) {
        error_ = std::string("ioctl handler: ") + (err ? err->message : "?");
        g_clear_error(&err);
        // The device is not in devices_ yet, so detachFrom() will not run for it and the handler
        // is released here.
        g_object_unref(device->handler_);
        device->handler_ = nullptr;
        return nullptr;
    }
    devices_.push_back(device);
    return std::make_unique<Phone>(device);
}

}  // namespace qdmock
