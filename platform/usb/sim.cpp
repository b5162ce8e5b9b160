// The simulated backend: devices from their descriptions, and the phone's
// side of the command exchange.
#include "qd/sim.h"

#include "platform/usb/descriptors.h"
#include "usb/IOUSBServices.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace qd::usb {

// Models USB devices in memory from plain descriptions, including a phone that takes commands and
// returns replies over control transfers. A backend hands out shared devices; a caller opens one,
// picks a configuration while nothing is claimed, then claims an interface and selects its
// alternate setting. A command request stores a pending reply, reads of the notification endpoint
// announce it, and the reply request fetches and clears it. Open state, claims, settings and the
// pending reply belong to the device and are guarded by its mutex.
std::vector<SimConfiguration> defaultPhoneConfigurations()
{
    SimAltSetting idle;
    idle.alternateSetting = 0;
    SimAltSetting active;
    active.alternateSetting = 1;
    active.endpoints = {
        {QD_NOTIFY_ENDPOINT, kUSBInterrupt, 16, 8},  // notifications
        {0x02, kUSBBulk, 64, 0},
        {0x82, kUSBBulk, 64, 0},
        {0x03, kUSBIsoc, 16, 1},  // audio to the handset
        {0x83, kUSBIsoc, 16, 1},  // audio from the handset
        {0x84, kUSBIsoc, 16, 1},
    };
    SimInterface interface;
    interface.number = 0;
    interface.settings = {idle, active};
    SimConfiguration configuration;
    configuration.value = 1;
    configuration.interfaces = {interface};
    return {configuration};
}

SimDeviceConfig defaultPhoneConfig()
{
    SimDeviceConfig config;
    config.configurations = defaultPhoneConfigurations();
    return config;
}

std::shared_ptr<SimBackend> makeDefaultPhoneBackend()
{
    auto backend = std::make_shared<SimBackend>();
    backend->addDevice(defaultPhoneConfig());
    return backend;
}

// Flattens the description into one setting record per alternate setting, in the order given, then
// serialises it. The default phone, with one interface and two settings, gives two records but an
// interface count of 1.
std::vector<std::uint8_t> buildConfigurationDescriptor(const SimConfiguration &c)
{
    descriptor::Configuration out;
    out.header.bConfigurationValue = c.value;
    out.header.bmAttributes = c.attributes;
    out.header.bMaxPower = c.maxPower;
    std::vector<std::uint8_t> numbers;
    for (const SimInterface &i : c.interfaces) {
        // An interface number may appear in several entries; collecting distinct numbers keeps the
        // interface count from counting it twice.
        if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) numbers.push_back(i.number);
        for (const SimAltSetting &s : i.settings) {
            descriptor::Setting setting;
            setting.interface.bInterfaceNumber = i.number;
            setting.interface.bAlternateSetting = s.alternateSetting;
            // The descriptor field is one byte, so the count is capped at 255 instead of wrapping;
            // 256 endpoints would otherwise read as 0.
            setting.interface.bNumEndpoints = static_cast<std::uint8_t>(std::min<std::size_t>(s.endpoints.size(), 255));
            setting.interface.bInterfaceClass = s.interfaceClass;
            setting.interface.bInterfaceSubClass = s.interfaceSubClass;
            setting.interface.bInterfaceProtocol = s.interfaceProtocol;
            for (const EndpointInfo &e : s.endpoints)
                setting.endpoints.push_back(descriptor::endpointDescriptor(e));
            out.settings.push_back(std::move(setting));
        }
    }
    out.header.bNumInterfaces = static_cast<std::uint8_t>(std::min<std::size_t>(numbers.size(), 255));
    return descriptor::writeConfiguration(out);
}

SimDevice::SimDevice(SimDeviceConfig config) : config_(std::move(config))
{
    // The device starts out already configured with its first configuration, so interfaces can be
    // listed and claimed without a setConfiguration call.
    if (!config_.configurations.empty()) activeValue_ = config_.configurations.front().value;
    // One counter per stall rule, at the same index as the rule; stallNow relies on the two lists
    // having equal length.
    stallSeen_.assign(config_.phone.stalls.size(), 0);
}

// An explicit port wins; otherwise the path is made from bus and address, so bus 1 and address 5
// give "1-5".
std::string SimDevice::portPath() const
{
    if (!config_.port.empty()) return config_.port;
    return std::to_string(config_.bus) + "-" + std::to_string(config_.address);
}

// Value 0 means unconfigured, so it gives null even if a described configuration carries the value
// 0. Takes no lock itself: the methods here that reach it already hold mutex_.
const SimConfiguration *SimDevice::active() const
{
    for (const SimConfiguration &c : config_.configurations)
        if (c.value == activeValue_ && activeValue_ != 0) return &c;
    return nullptr;
}

// Searches the active configuration only, so the same number can name a different interface, or
// none, after setConfiguration. Call with mutex_ held.
const SimInterface *SimDevice::findInterface(std::uint8_t number) const
{
    const SimConfiguration *c = active();
    if (!c) return nullptr;
    for (const SimInterface &i : c->interfaces)
        if (i.number == number) return &i;
    return nullptr;
}

Status SimDevice::open()
{
    std::lock_guard lock(mutex_);
    // A configured failure is returned before any state changes, so the device stays closed.
    if (config_.openStatus != 0) return config_.openStatus;
    if (open_) return kIOReturnExclusiveAccess;
    open_ = true;
    return kIOReturnSuccess;
}

Status SimDevice::close()
{
    std::lock_guard lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    open_ = false;
    // Closing drops claims, alternate settings and an unfetched reply, so the next open starts
    // without them. The active configuration, the command log and the stall counters are kept.
    claimed_.clear();
    alt_.clear();
    pendingReply_.reset();
    return kIOReturnSuccess;
}

Status SimDevice::configurationCount(std::uint8_t *count)
{
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(config_.configurations.size(), 255));
    return kIOReturnSuccess;
}

// Needs no open device: the bytes are built anew from the description on each call. The index is a
// position in the list, not a configuration value.
Status SimDevice::configurationDescriptor(std::uint8_t index, std::vector<std::uint8_t> *raw)
{
    if (index >= config_.configurations.size()) return kIOReturnNotFound;
    *raw = buildConfigurationDescriptor(config_.configurations[index]);
    return kIOReturnSuccess;
}

Status SimDevice::setConfiguration(std::uint8_t value)
{
    std::lock_guard lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    // Claims refer to interfaces of the active configuration, so it can't be changed until all of
    // them are released.
    if (!claimed_.empty()) return kIOReturnExclusiveAccess;
    // Value 0 is accepted without being described; afterwards no configuration is active,
    // interfaceNumbers gives an empty list and claims fail with not found.
    bool known = value == 0 || std::any_of(config_.configurations.begin(), config_.configurations.end(),
                                           [&](const SimConfiguration &c) { return c.value == value; });
    if (!known) return kIOReturnNotFound;
    activeValue_ = value;
    // Selected settings belonged to the previous configuration; clearing them puts every interface
    // back to setting 0, even when the same value is set again.
    alt_.clear();
    return kIOReturnSuccess;
}

Status SimDevice::interfaceNumbers(std::vector<std::uint8_t> *numbers)
{
    std::lock_guard lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    numbers->clear();
    if (const SimConfiguration *c = active())
        for (const SimInterface &i : c->interfaces)
            if (std::find(numbers->begin(), numbers->end(), i.number) == numbers->end()) numbers->push_back(i.number);
    return kIOReturnSuccess;
}

Status SimDevice::claimInterface(std::uint8_t number)
{
    std::lock_guard lock(mutex_);
    if (!open_) return kIOReturnNotOpen;
    if (!findInterface(number)) return kIOReturnNotFound;
    // Insertion fails if the number is already in the set, which is how a second claim is refused.
    if (!claimed_.insert(number).second) return kIOReturnExclusiveAccess;
    return kIOReturnSuccess;
}

Status SimDevice::releaseInterface(std::uint8_t number)
{
    std::lock_guard lock(mutex_);
    if (!open_ || !claimed_.erase(number)) return kIOReturnNotOpen;
    return kIOReturnSuccess;
}

Status SimDevice::currentEndpoints(std::uint8_t number, std::vector<EndpointInfo> *endpoints)
{
    std::lock_guard lock(mutex_);
    if (!open_ || !claimed_.count(number)) return kIOReturnNotOpen;
    const SimInterface *i = findInterface(number);
    if (!i) return kIOReturnNotFound;
    auto a = alt_.find(number);
    // An interface with no recorded choice is at setting 0. On the default phone that setting has
    // no endpoints, so the list stays empty until setting 1 is selected.
    std::uint8_t setting = a == alt_.end() ? 0 : a->second;
    endpoints->clear();
    for (const SimAltSetting &s : i->settings)
        if (s.alternateSetting == setting) {
            *endpoints = s.endpoints;
            break;
        }
    return kIOReturnSuccess;
}

Status SimDevice::setAltSetting(std::uint8_t number, std::uint8_t setting)
{
    std::lock_guard lock(mutex_);
    if (!open_ || !claimed_.count(number)) return kIOReturnNotOpen;
    const SimInterface *i = findInterface(number);
    if (!i) return kIOReturnNotFound;
    // Only settings the interface describes are accepted; a refused one leaves the current choice
    // untouched.
    bool known = std::any_of(i->settings.begin(), i->settings.end(),
                             [&](const SimAltSetting &s) { return s.alternateSetting == setting; });
    if (!known) return kIOReturnNotFound;
    alt_[number] = setting;
    return kIOReturnSuccess;
}

// Decides whether this request stalls, and advances the counters as it does so; call it once per
// request, with mutex_ held.
bool SimDevice::stallNow(const SetupPacket &setup, const std::string *command)
{
    bool stall = false;
    // The loop runs on after a match so that every matching rule counts the request, even when
    // another rule already stalls it.
    for (std::size_t i = 0; i < config_.phone.stalls.size(); ++i) {
        const SimStall &s = config_.phone.stalls[i];
        if (s.bmRequestType != setup.bmRequestType || s.bRequest != setup.bRequest) continue;
        // The rule's text is matched as a prefix: "AT" matches "ATD123". A rule with text never
        // matches a request that passes no command, such as the reply request.
        if (!s.command.empty() && (!command || command->compare(0, s.command.size(), s.command) != 0)) continue;
        ++stallSeen_[i];
        // An nth of 0 stalls every match; an nth of 2 lets the first through, stalls the second
        // and lets the third through.
        if (s.nth == 0 || stallSeen_[i] == s.nth) stall = true;
    }
    return stall;
}

Status SimDevice::controlTransfer(const SetupPacket &setup, std::uint8_t *data, std::uint32_t *done,
                                  unsigned timeoutMs)
{
    (void)timeoutMs;  // the model answers at once
    std::lock_guard lock(mutex_);
    *done = 0;
    if (!open_) return kIOReturnNotOpen;
    const PhoneBehaviour &phone = config_.phone;
    // A phone set not to answer skips both branches and so stalls every control request.
    if (phone.answers && setup.bmRequestType == kCommandRequestType && setup.bRequest == kCommandRequest) {
        std::string command;
        if (setup.wLength) command.assign(reinterpret_cast<const char *>(data), setup.wLength);
        // Checked before anything is recorded: a stalled command is missing from the log and
        // leaves an earlier pending reply as it was.
        if (stallNow(setup, &command)) return kIOUSBPipeStalled;
        commands_.push_back(command);
        // Replies are looked up by the whole command text, byte for byte; anything else gets the
        // default. A new command replaces a reply that was never fetched.
        auto r = phone.replies.find(command);
        pendingReply_ = r == phone.replies.end() ? phone.defaultReply : r->second;
        // Reloaded for each command, so every exchange goes through the full run of not-ready
        // notifications.
        notReadyLeft_ = phone.notReady;
        *done = setup.wLength;
        return kIOReturnSuccess;
    }
    if (phone.answers && setup.bmRequestType == kReplyRequestType && setup.bRequest == kReplyRequest) {
        if (stallNow(setup, nullptr)) return kIOUSBPipeStalled;
        // With nothing pending the request still succeeds, with zero bytes.
        std::string reply = pendingReply_.value_or("");
        // The copy is bounded by the requested length: a 10-byte reply read with wLength 4
        // delivers 4 bytes, and the rest is lost when the reply is cleared below.
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), setup.wLength));
        if (n) std::memcpy(data, reply.data(), n);
        *done = n;
        pendingReply_.reset();
        return kIOReturnSuccess;
    }
    return kIOUSBPipeStalled;  // a request the phone does not know
}

Status SimDevice::readEndpoint(const EndpointInfo &endpoint, std::uint8_t *buffer, std::uint32_t *length,
                               unsigned timeoutMs)
{
    std::unique_lock lock(mutex_);
    // The length is the buffer's capacity on entry and the byte count on return, so the capacity
    // is saved before it is zeroed.
    std::uint32_t room = *length;
    *length = 0;
    if (!open_) return kIOReturnNotOpen;
    if (endpoint.direction() != 1) return kIOReturnBadArgument;
    const PhoneBehaviour &phone = config_.phone;
    // Notifications are delivered only while a reply is pending. Reading one does not consume the
    // reply, so further reads announce it again until it is fetched.
    if (endpoint.address == phone.notifyEndpoint && phone.answers && !phone.silent && pendingReply_) {
        std::vector<std::uint8_t> note;
        // With notReady at 2, the first two reads give the not-ready bytes and the third gives the
        // ready notification.
        if (notReadyLeft_ > 0) {
            --notReadyLeft_;
            note = phone.notReadyBytes;
        } else {
            // The second byte carries the reply's length, capped at 255. A 6-byte reply with
            // readyLength 2 yields the ready byte and 6; a readyLength outside 0 to 3 is clamped.
            note = {kReadyByte, static_cast<std::uint8_t>(std::min<std::size_t>(pendingReply_->size(), 255)), 0};
            note.resize(static_cast<std::size_t>(std::clamp(phone.readyLength, 0, 3)));
        }
        std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(note.size(), room));
        if (n) std::memcpy(buffer, note.data(), n);
        *length = n;
        return kIOReturnSuccess;
    }
    // Nothing to deliver: the read runs into its timeout.
    timedOutMs_ += timeoutMs;
    // Copied while the lock is held; the lock is then released so that other threads can use the
    // device during the sleep. Without real timeouts the call returns at once, though the time has
    // still been added to the total.
    const bool wait = config_.realTimeouts;
    lock.unlock();
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return kIOReturnTimeout;
}

bool SimDevice::isOpen() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

std::set<std::uint8_t> SimDevice::claimedInterfaces() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller's set doesn't change with later claims.
    return claimed_;
}

std::uint8_t SimDevice::activeConfiguration() const
{
    std::lock_guard lock(mutex_);
    return activeValue_;
}

// Gives 0 for an interface with no recorded choice, including one that doesn't exist, and works on
// a closed device too.
std::uint8_t SimDevice::altSetting(std::uint8_t number) const
{
    std::lock_guard lock(mutex_);
    auto a = alt_.find(number);
    return a == alt_.end() ? 0 : a->second;
}

// The commands accepted so far, oldest first, across every open and close of the device.
std::vector<std::string> SimDevice::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

unsigned long SimDevice::timedOutMs() const
{
    std::lock_guard lock(mutex_);
    return timedOutMs_;
}

Status SimBackend::devices(std::vector<std::shared_ptr<Device>> *out)
{
    out->clear();
    // The list is cleared before this check, so a simulated enumeration failure leaves the caller
    // with no devices.
    if (enumerationStatus_ != 0) return enumerationStatus_;
    out->assign(devices_.begin(), devices_.end());
    return kIOReturnSuccess;
}

std::shared_ptr<SimDevice> SimBackend::addDevice(SimDeviceConfig config)
{
    auto device = std::make_shared<SimDevice>(std::move(config));
    // The backend and the caller share one object, so state changed through the backend's list is
    // visible through the returned pointer.
    devices_.push_back(device);
    return device;
}

}  // namespace qd::usb
