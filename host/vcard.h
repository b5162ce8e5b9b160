// Contacts from vCard files (versions 2.1, 3.0 and 4.0) as contacts programs
// export them: only what the host needs, the name and the phone numbers.
#pragma once

#include "contact_choice.h"

#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

// A contact's name is its FN, else built from N, else its ORG, else "(no name)".

// Parses every vCard of text. On malformed input returns false with
// "<fileName>:<line>: <reason>" in *error.
bool parseVCards(std::string_view text, const std::string &fileName, std::vector<ContactRecord> *out,
                 std::string *error);

// Reads and parses a file; a file with no vCard at all is an error too.
bool readVCardFile(const std::string &path, std::vector<ContactRecord> *out, std::string *error);

}  // namespace qd::host
