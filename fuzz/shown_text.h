// Checks of the fuzz targets on text the host shows a user.
#pragma once

#include <cstddef>
#include <string>

namespace fuzzcheck {

// A C0 or C1 control character, or DEL, in UTF-8 text.
inline bool holdsControl(const std::string &s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    }
    return false;
}

}  // namespace fuzzcheck
