#include "dial/phone_choice.h"

#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"

#include "qd/usb_backend.h"
#include "usb/phone_id.h"

#include <cstdio>

#include <cctype>

namespace qd::host {
namespace {

// Decimal digits only, as a number up to max.
std::optional<unsigned> number(const std::string &s, unsigned max)
{
    if (s.empty() || s.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

// "1-4.2": a bus, a dash, then port numbers (1 to 255) joined by dots, at most 7 deep.
bool portPath(const std::string &s)
{
    size_t dash = s.find('-');
    if (dash == std::string::npos || !number(s.substr(0, dash), 255)) return false;
    size_t start = dash + 1, depth = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        std::optional<unsigned> port = number(s.substr(start, dot == std::string::npos ? dot : dot - start), 255);
        if (!port || *port == 0 || ++depth > 7) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<PhoneChoice> parsePhoneChoice(const std::string &text, std::string *error)
{
    PhoneChoice c;
    c.text = text;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        std::optional<unsigned> bus = number(text.substr(0, colon), 255);
        std::optional<unsigned> address = number(text.substr(colon + 1), 127);
        if (bus && address && *bus > 0 && *address > 0) {
            c.bus = static_cast<std::uint8_t>(*bus);
            c.address = static_cast<std::uint8_t>(*address);
            return c;
        }
    } else if (portPath(text)) {
        c.port = text;
        return c;
    }
    // TRANSLATORS: %1$s is the phone as given, %2$s the command that lists the phones; %3$s and %4$s are examples of
    // a USB port and of a bus and address.
    *error = format(_("phone \"%s\" refused: give its USB port as '%s' shows it (e.g. %s), or bus:address (e.g. %s)"),
                    terminalText(text).c_str(), "quilldial phones", "1-4.2", "1:5");
    return std::nullopt;
}

bool choosePhone(const std::string &option, const std::optional<std::string> &setting,
                 std::optional<PhoneChoice> *phone)
{
    std::string error;
    if (!option.empty()) {
        *phone = parsePhoneChoice(option, &error);
        if (!*phone) {
            say(error);
            return false;
        }
    } else if (setting) {
        *phone = parsePhoneChoice(*setting, &error);
        // TRANSLATORS: %s is why the setting is refused ('phone "x" refused: ...').
        if (!*phone) say(format(_("warning: your phone setting is passed over: %s"), error.c_str()));
    }
    return true;
}

std::vector<std::string> attachedPhones(qd::usb::Backend &backend)
{
    std::vector<std::shared_ptr<qd::usb::Device>> all;
    std::vector<std::string> out;
    if (backend.devices(&all) != 0) return out;
    for (const auto &d : all) {
        if (!d || d->vendorId() != QD_PHONE_VENDOR_ID || d->productId() != QD_PHONE_PRODUCT_ID) continue;
        char at[16];
        std::snprintf(at, sizeof at, "%u:%u", d->busNumber(), d->deviceAddress());
        out.push_back(d->portPath().empty() ? std::string(at) : d->portPath());
    }
    return out;
}

bool isChosenPhone(const PhoneChoice &c, const std::string &port, std::uint8_t bus, std::uint8_t address)
{
    if (!c.port.empty()) return c.port == port;
    return c.bus == bus && c.address == address;
}

}  // namespace qd::host
