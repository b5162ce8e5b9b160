// The simulated backend: USB devices modelled in the process, with their
// descriptors and the phone's side of the AT protocol, and scenario files
// that describe them.
#pragma once

#include "atdial/protocol.h"
#include "qd/usb_backend.h"
#include "usb/phone_id.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qd::usb {

struct SimAltSetting {
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = 0xFF;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::vector<EndpointInfo> endpoints;
};

struct SimInterface {
    std::uint8_t number = 0;
    std::vector<SimAltSetting> settings;  // setting 0 first
};

struct SimConfiguration {
    std::uint8_t value = 1;         // bConfigurationValue
    std::uint8_t attributes = 0x80; // bmAttributes
    std::uint8_t maxPower = 50;     // in 2 mA units
    std::vector<SimInterface> interfaces;
};

// A request the phone stalls: the nth matching one (0: every one).
struct SimStall {
    std::uint8_t bmRequestType = kCommandRequestType;
    std::uint8_t bRequest = kCommandRequest;
    std::string command;  // out request only: stall when the command starts with this (empty: any)
    int nth = 1;
};

// The phone's side of the command exchange.
struct PhoneBehaviour {
    bool answers = true;  // false: no AT protocol; every vendor request stalls
    std::map<std::string, std::string> replies;  // command text (line end included) -> reply
    std::string defaultReply = "OK\n";
    std::uint8_t notifyEndpoint = QD_NOTIFY_ENDPOINT;  // where notifications are read
    int notReady = 0;                    // not-ready notifications before the ready one, per command
    std::vector<std::uint8_t> notReadyBytes{0x00, 0x00, 0x00};
    int readyLength = 3;   // bytes a ready notification delivers ("5", length, 0); 1 or 2: short reads
    bool silent = false;   // notification reads deliver nothing and time out
    std::vector<SimStall> stalls;
};

struct SimDeviceConfig {
    std::uint16_t vendorId = QD_PHONE_VENDOR_ID;
    std::uint16_t productId = QD_PHONE_PRODUCT_ID;
    std::uint8_t bus = 1;
    std::uint8_t address = 2;
    // The port path; empty: "<bus>-<address>" (a device on port n of the root hub).
    std::string port;
    std::vector<SimConfiguration> configurations;
    Status openStatus = 0;  // non-zero: open() fails with it (e.g. kIOReturnNotPermitted)
    PhoneBehaviour phone;
    // A read that times out really waits the timeout; false: it returns at once with the timeout status.
    bool realTimeouts = true;
};

// The phone a user has: the vendor and product of usb/phone_id.h, one configuration
// (value 1) with interface 0, whose setting 0 has no endpoints and whose
// alternate setting 1 has six: interrupt IN 0x81, bulk OUT 0x02, bulk IN
// 0x82, isochronous OUT 0x03, IN 0x83, IN 0x84. It answers every command "OK\n".
SimDeviceConfig defaultPhoneConfig();
std::vector<SimConfiguration> defaultPhoneConfigurations();

// The raw configuration descriptor: header, then per interface and setting
// the interface descriptor followed by its endpoint descriptors.
std::vector<std::uint8_t> buildConfigurationDescriptor(const SimConfiguration &configuration);

class SimDevice : public Device {
public:
    explicit SimDevice(SimDeviceConfig config);

    const SimDeviceConfig &config() const { return config_; }

    std::uint16_t vendorId() const override { return config_.vendorId; }
    std::uint16_t productId() const override { return config_.productId; }
    std::uint8_t busNumber() const override { return config_.bus; }
    std::uint8_t deviceAddress() const override { return config_.address; }
    std::string portPath() const override;

    Status open() override;
    Status close() override;
    Status configurationCount(std::uint8_t *count) override;
    Status configurationDescriptor(std::uint8_t index, std::vector<std::uint8_t> *raw) override;
    Status setConfiguration(std::uint8_t value) override;
    Status interfaceNumbers(std::vector<std::uint8_t> *numbers) override;
    Status claimInterface(std::uint8_t interfaceNumber) override;
    Status releaseInterface(std::uint8_t interfaceNumber) override;
    Status currentEndpoints(std::uint8_t interfaceNumber, std::vector<EndpointInfo> *endpoints) override;
    Status setAltSetting(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override;
    Status controlTransfer(const SetupPacket &setup, std::uint8_t *data, std::uint32_t *done,
                           unsigned timeoutMs) override;
    Status readEndpoint(const EndpointInfo &endpoint, std::uint8_t *buffer, std::uint32_t *length,
                        unsigned timeoutMs) override;

    // What the device is in now.
    bool isOpen() const;
    std::set<std::uint8_t> claimedInterfaces() const;
    std::uint8_t activeConfiguration() const;  // 0: unconfigured
    std::uint8_t altSetting(std::uint8_t interfaceNumber) const;
    // Every command received by the out request, in order.
    std::vector<std::string> commands() const;
    // Milliseconds of timeouts that reads reported (waited, or not when realTimeouts is off).
    unsigned long timedOutMs() const;

private:
    const SimConfiguration *active() const;
    const SimInterface *findInterface(std::uint8_t number) const;
    bool stallNow(const SetupPacket &setup, const std::string *command);

    SimDeviceConfig config_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::uint8_t activeValue_ = 0;
    std::set<std::uint8_t> claimed_;
    std::map<std::uint8_t, std::uint8_t> alt_;
    std::vector<std::string> commands_;
    std::optional<std::string> pendingReply_;
    int notReadyLeft_ = 0;
    std::vector<int> stallSeen_;
    unsigned long timedOutMs_ = 0;
};

// A planned fault of a scenario: the nth call of op fails with status.
struct ScenarioFault {
    std::string op;
    int nth = 1;
    Status status = 0;
};

class SimBackend : public Backend {
public:
    SimBackend() = default;
    std::string name() const override { return "simulated"; }
    Status devices(std::vector<std::shared_ptr<Device>> *out) override;

    std::shared_ptr<SimDevice> addDevice(SimDeviceConfig config);
    const std::vector<std::shared_ptr<SimDevice>> &simDevices() const { return devices_; }
    // Non-zero: listing the devices fails with this status.
    void setEnumerationStatus(Status status) { enumerationStatus_ = status; }

    // What a scenario asked for beside its devices (applied by loadScenario).
    std::vector<ScenarioFault> faults;
    std::optional<unsigned> controlTimeoutMs;
    std::optional<unsigned> readTimeoutMs;

private:
    std::vector<std::shared_ptr<SimDevice>> devices_;
    Status enumerationStatus_ = 0;
};

// A bus with the default phone on it.
std::shared_ptr<SimBackend> makeDefaultPhoneBackend();

// Reads a scenario (JSON) without side effects. Null with a message naming
// the JSON path of the bad field in *error.
std::shared_ptr<SimBackend> parseScenario(const std::string &text, std::string *error);
// Reads a scenario and applies its faults (qd::calls::planFault) and
// timeouts (setTimeouts). Null with a message in *error; nothing is applied then.
std::shared_ptr<SimBackend> loadScenarioFromString(const std::string &text, std::string *error);
std::shared_ptr<SimBackend> loadScenario(const std::string &path, std::string *error);

}  // namespace qd::usb
