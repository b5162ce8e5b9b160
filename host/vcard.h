// Contacts from vCard files (versions 2.1, 3.0 and 4.0) as contacts programs
// export them: only what the host needs, the name and the phone numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

struct VCardPhone {
    std::string number;              // the value as the file holds it (UTF-8)
    std::vector<std::string> types;  // TYPE values, lower case, in file order
    std::string label;               // "work", "mobile", "home fax", ... or "other"
    std::vector<std::string> notes;  // parts of a tel: value that are not dialled
    int line = 0;
};

struct VCardContact {
    std::string name;  // FN, else built from N, else ORG, else "(no name)"
    std::vector<VCardPhone> phones;
    int line = 0;  // of its BEGIN:VCARD
};

// Parses every vCard of text. On malformed input returns false with
// "<fileName>:<line>: <reason>" in *error.
bool parseVCards(std::string_view text, const std::string &fileName, std::vector<VCardContact> *out,
                 std::string *error);

// Reads and parses a file; a file with no vCard at all is an error too.
bool readVCardFile(const std::string &path, std::vector<VCardContact> *out, std::string *error);

// The label for a set of TEL types.
std::string phoneLabel(const std::vector<std::string> &types);

}  // namespace qd::host
