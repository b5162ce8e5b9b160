// The one phone a user chose: its USB port path as the phone listing shows
// it ("1-4.2", the same after a re-plug), or bus:address ("1:5", "001:005").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qd::host {

struct PhoneChoice {
    std::string port;                   // a port path; empty when bus:address was given
    std::uint8_t bus = 0, address = 0;  // when port is empty
    std::string text;                   // as the user wrote it
};

// Reads PORT; nullopt, with *error, when it is neither form.
std::optional<PhoneChoice> parsePhoneChoice(const std::string &text, std::string *error);

// Whether a device at that port path, bus and address is the one chosen.
bool isChosenPhone(const PhoneChoice &choice, const std::string &port, std::uint8_t bus, std::uint8_t address);

}  // namespace qd::host
