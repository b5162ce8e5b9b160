// The tel: URI parser. Checked: no memory error (ASan); a failure gives a
// reason without control characters; a success gives what teluri.h promises:
// a global number is "+" and at least one digit, nothing else; a local one
// holds only digits, "*" and "#"; the notes are few, short and free of
// control characters. A URI whose number holds a letter never succeeds.
#include "contacts/teluri.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool printable(const std::string &s)
{
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view uri(reinterpret_cast<const char *>(data), size);
    (void)qd::host::isTelUri(uri);
    qd::host::TelNumber number;
    std::string error;
    if (!qd::host::parseTelUri(uri, &number, &error)) {
        if (error.empty() || !printable(error)) std::abort();
        return 0;
    }
    const std::string &n = number.number;
    if (n.empty()) std::abort();
    bool global = n[0] == '+';
    bool anyDigit = false;
    for (std::size_t i = global ? 1 : 0; i < n.size(); ++i) {
        char c = n[i];
        if (isDigit(c))
            anyDigit = true;
        else if (global || (c != '*' && c != '#'))
            std::abort();
    }
    if (global && !anyDigit) std::abort();
    // Ten parameters named, one note counting the rest, one on a phone-context;
    // each note quotes at most 40 bytes of a value (escaped, so up to 4 times that).
    if (number.notes.size() > 12) std::abort();
    for (const std::string &note : number.notes)
        if (!printable(note) || note.size() > 300) std::abort();
    // The number part (up to the first ";", percent escapes aside) of a
    // success never holds a letter.
    std::string_view rest = uri.substr(0, uri.find(';'));
    std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos)
        for (std::size_t i = colon + 1; i < rest.size(); ++i) {
            if (rest[i] == '%')
                i += 2;
            else if ((rest[i] >= 'a' && rest[i] <= 'z') || (rest[i] >= 'A' && rest[i] <= 'Z'))
                std::abort();
        }
    return 0;
}
