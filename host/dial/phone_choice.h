// The one phone a user chose: its USB port path as the phone listing shows
// it ("1-4.2", the same after a re-plug), or bus:address ("1:5", "001:005").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::usb {
class Backend;
}

namespace qd::host {

struct PhoneChoice {
    std::string port;                   // a port path; empty when bus:address was given
    std::uint8_t bus = 0, address = 0;  // when port is empty
    std::string text;                   // as the user wrote it
};

// Reads PORT; nullopt, with *error, when it is neither form.
std::optional<PhoneChoice> parsePhoneChoice(const std::string &text, std::string *error);

// The one phone to dial: option (--phone) when given, else setting (phone
// set); none when neither. A bad option is an error (says why, gives false);
// a bad setting is passed over with a warning.
bool choosePhone(const std::string &option, const std::optional<std::string> &setting,
                 std::optional<PhoneChoice> *phone);

// The ports of the attached phones (bus:address for one without a port path).
std::vector<std::string> attachedPhones(qd::usb::Backend &backend);

// Whether a device at that port path, bus and address is the one chosen.
bool isChosenPhone(const PhoneChoice &choice, const std::string &port, std::uint8_t bus, std::uint8_t address);

}  // namespace qd::host
