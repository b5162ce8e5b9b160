// One number chosen for dialling, with what the host knows about it.
#pragma once

#include <string>
#include <vector>

namespace qd::host {

struct DialRequest {
    std::string number;       // as the contact or link holds it
    std::string label;        // "work", "mobile", ... (may be empty)
    std::string contactName;  // whose number it is, when the host knows (may be empty)
    // Said before the dial and shown in its notification, e.g. that an
    // extension is left out.
    std::vector<std::string> notes;
    // The number as people are shown it, when it is not number itself: a
    // tel: link's with its separators as spaces.
    std::string shownAs;

    const std::string &shown() const { return shownAs.empty() ? number : shownAs; }
};

}  // namespace qd::host
