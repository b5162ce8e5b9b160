// libplist's own tree of a property list, for code that edits lists with
// libplist, and the checks that every reader runs before libplist sees the
// bytes.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qd {

// The deepest nesting a property list may have, the root's level being 0.
constexpr int kPlistMaxDepth = 512;

// What a check saw of a list: the deepest level it reached and the objects
// libplist would build (for a binary list, one for every reference).
struct PlistShape {
    std::uint32_t depth = 0;
    std::uint64_t objects = 0;
};

// Why libplist must not read these bytes, or null when it may: nesting
// deeper than kPlistMaxDepth, a binary list that refers to itself or
// expands to more objects than four for each of its bytes, a string of a
// binary list that holds a NUL (libplist aborts on it), or a NUL byte
// anywhere in a list that is not binary.
const char *plistHazard(std::string_view bytes, PlistShape *shape = nullptr);

// The bytes (XML or binary) read by libplist once they passed
// plistHazard; owned by the caller (plist_free). Null with the reason in
// *error.
plist_t readPlistTree(std::string_view bytes, std::string *error);

}  // namespace qd
