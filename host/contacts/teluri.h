// tel: URIs (RFC 3966) as desktops and browsers hand them to a scheme handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

struct TelNumber {
    // The number as a contact would hold it, separators removed: "+" and
    // digits for a global number, and for a local one with a global
    // phone-context (which goes in front); digits, "*" and "#" for another
    // local one. The hex digits RFC 3966 allows in a local number are refused:
    // the phone dials only digits, "*" and "#".
    std::string number;
    // The number as the link writes it, for people: its visual separators
    // "-" and "." as spaces, e.g. "+49 30 9876543" for tel:+49-30-9876543;
    // a global phone-context before a local number.
    std::string shown;
    // One sentence for each part of the URI that is not dialled; decoded
    // values in it have their control characters escaped.
    std::vector<std::string> notes;
};

// Whether text starts with the tel: scheme, in any letter case.
bool isTelUri(std::string_view text);

// Parses a tel: URI. On bad input returns false with a sentence in *error.
bool parseTelUri(std::string_view uri, TelNumber *out, std::string *error);

}  // namespace qd::host
