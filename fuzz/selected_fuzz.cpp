// actionSelected on a contact's phone values, with the conversion of a value
// to the ASCII text the dial string is made from. The bus is empty: the
// selection runs discovery, which finds nothing.
//
// Input: a byte choosing the settings (the country and numberPrefix), a byte
// choosing the form, then the rest.
// - Form "raw" (even): the rest, as UTF-16 code units, is up to three phone
//   values (split at U+FFFF); the last byte of the form byte picks which is
//   selected, or an identifier that is not on the contact.
// - Form "rendered" (odd): the rest is a number in ASCII (up to 80 of
//   "0123456789+()-./ *#" and a few letters) and, per character, a byte
//   that writes it in another form: a digit in the digits of another script
//   or full-width, a sign in full-width, with a combining mark after it, or
//   behind a character the conversion drops (an emoji).
//
// Checked: dialNumCString is either all zero or holds a dial string of
// digits, "*" and "#" with zeros after it; a value already in ASCII gives
// exactly what buildDialString makes of it with the spaces around it taken
// off; a value not on the contact dials nothing; a rendered number dials
// what its ASCII form dials; nothing is held and no foundation object is
// left alive afterwards.
#include "fuzz_support.h"
#include "plugin/ABServices.h"
#include "plugin/Quilldial.h"
#include "plugin_settings.h"
#include "qd/iousb.h"
#include "qd/object.h"
#include "qd/sim.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Country {
    const char *iso, *code, *idd, *ndd;
};
const Country kCountries[] = {
    {"DE", "49", "00", "0"}, {"US", "1", "011", "1"}, {"GB", "44", "00", "0"},
    {"FR", "33", "00", "0"}, {"XX", "99", "00", "0"}, {"RU", "7", "810", "8"},
};
const char *const kPrefixes[] = {"", "0", "*31#", "9"};

void setCountry(std::uint8_t choice)
{
    const Country &c = kCountries[choice % (sizeof kCountries / sizeof kCountries[0])];
    std::memset(countryISO, 0, 7);
    std::strcpy(countryISO, c.iso);
    qdtest::setSettings({c.idd, c.code, c.ndd, kPrefixes[(choice / 8) % 4], 0});
    qdtest::setCallingCodes({{49, "0", false}, {1, "1", false}, {44, "0", false}, {33, "0", false}, {7, "8", false}});
}

// The selection of value `chosen` (or an identifier not on the contact when
// chosen is past the end); what dialNumCString holds afterwards.
std::string select(const std::vector<std::u16string> &values, std::size_t chosen)
{
    ABPersonRef person = ABPersonCreate();
    ABMutableMultiValueRef list = ABMultiValueCreateMutable();
    std::vector<CFStringRef> ids;
    for (const std::u16string &v : values) {
        CFStringRef value = qd::createString(std::u16string_view(v));
        CFStringRef id = nullptr;
        check(ABMultiValueAdd(list, value, kABPhoneMobileLabel, &id));
        ids.push_back(id);
        CFRelease(value);
    }
    ABRecordSetValue(person, kABPhoneProperty, list);
    CFRelease(list);
    CFStringRef stranger = qd::createString(std::string_view("not-an-identifier"));
    std::memset(dialNumCString, 0x55, sizeof dialNumCString);  // stale bytes the selection must clear
    actionSelected(person, chosen < ids.size() ? ids[chosen] : stranger);
    CFRelease(stranger);
    CFRelease(person);

    const char *end = static_cast<const char *>(std::memchr(dialNumCString, 0, sizeof dialNumCString));
    check(end != nullptr);
    std::string dialled(static_cast<const char *>(dialNumCString), end);
    for (const char *p = end; p < dialNumCString + sizeof dialNumCString; ++p)
        check(*p == '\0');
    for (char c : dialled)
        check((c >= '0' && c <= '9') || c == '*' || c == '#');
    return dialled;
}

bool blank(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// What buildDialString makes of an ASCII value, spaces around it taken off.
std::string reference(const std::u16string &value)
{
    std::size_t from = 0, to = value.size();
    while (from < to && blank(value[from]))
        ++from;
    while (to > from && blank(value[to - 1]))
        --to;
    if (to - from > 62) return "";
    char number[64] = {};
    for (std::size_t i = from; i < to; ++i)
        number[i - from] = static_cast<char>(value[i]);
    if (buildDialString(number) != 0) return "";
    return number;
}

bool ascii(const std::u16string &v)
{
    for (char16_t c : v)
        if (c == 0 || c > 0x7F) return false;
    return true;
}

// A character of the rendered number in another form.
std::u16string render(char c, std::uint8_t how)
{
    static const char16_t kZeros[] = {u'0', 0xFF10, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0E50, 0x1040};
    std::u16string out;
    if ((how & 0x30) == 0x30) out += u"\U0001F4DE";  // dropped: not a letter, no ASCII form
    if (c >= '0' && c <= '9')
        out += static_cast<char16_t>(kZeros[how % 8] + (c - '0'));
    else if ((how & 1) && c != ' ' && c > 0x20 && c < 0x7F)
        out += static_cast<char16_t>(0xFF01 + (c - '!'));  // its full-width form
    else
        out += static_cast<char16_t>(c);
    if ((how & 0xC0) == 0xC0 && c != ' ') out += u'\u0301';  // a combining acute, which goes
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    qd::usb::setBackend(std::make_shared<qd::usb::SimBackend>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const long objects = qd::liveObjectCount();
    setCountry(data[0]);
    const std::uint8_t form = data[1];
    data += 2;
    size -= 2;

    if (form % 2 == 0) {
        std::vector<std::u16string> values(1);
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            if (u == 0xFFFF && values.size() < 3)
                values.emplace_back();
            else
                values.back() += u;
        }
        const std::size_t chosen = (form / 2) % 4;
        const std::string dialled = select(values, chosen);
        if (chosen >= values.size())
            check(dialled.empty());
        else if (ascii(values[chosen]))
            check(dialled == reference(values[chosen]));
    } else {
        static const char kAlphabet[] = "0123456789+()-./ *#0123456789ABC";
        std::string number;
        std::u16string plain, rendered;
        for (std::size_t i = 0; i + 1 < size && number.size() < 80; i += 2) {
            const char c = kAlphabet[data[i] % (sizeof kAlphabet - 1)];
            number += c;
            plain += static_cast<char16_t>(c);
            rendered += render(c, data[i + 1]);
        }
        const std::string want = select({plain}, 0);
        check(want == reference(plain));
        check(select({rendered}, 0) == want);
    }
    check(qd::usb::counters().nothingLive());
    check(qd::liveObjectCount() == objects);
    return 0;
}
