// What is attached: every device of a vendor and product on a backend, with
// its interfaces and pipes and whether this user may open it.
#pragma once

#include "qd/usb_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qd::usb {

struct PipeReport {
    std::uint8_t pipeRef = 0;  // 1-based within its alternate setting
    EndpointInfo endpoint;
};

struct AltSettingReport {
    std::uint8_t alternateSetting = 0;
    std::vector<PipeReport> pipes;
};

struct InterfaceReport {
    std::uint8_t interfaceNumber = 0;
    std::vector<AltSettingReport> settings;
};

struct PhoneReport {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::string port;  // the port path, when the backend knows it
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    Status openStatus = 0;  // 0: this user may open it
    std::uint8_t configurationValue = 0;
    std::vector<InterfaceReport> interfaces;  // from configuration index 0
};

// Lists the matching devices; opens each briefly to learn whether it may be
// opened, and closes it again. *status gets the backend's enumeration status.
// Each device found, open and close goes into the transcript as the
// services' own requests do.
std::vector<PhoneReport> listPhones(Backend &backend, std::uint16_t vendorId, std::uint16_t productId,
                                    Status *status);

}  // namespace qd::usb
