// The text selected on the desktop: X's primary selection (what was last
// selected with the mouse), else the clipboard, read from the display of
// DISPLAY (Xwayland's on a Wayland desktop), within a deadline.
#pragma once

#include <chrono>
#include <string>

namespace qd::host {

struct Selection {
    enum Status {
        Text,       // text: what is selected
        Nothing,    // neither selection holds text
        TooLong,    // more than a phone number could be
        NoDisplay,  // no display to ask (why says which)
        NoAnswer,   // the display or the selection's owner did not answer in time
    };
    Status status = Nothing;
    std::string text;    // Text: the selection, UTF-8, its line ends as spaces, trimmed
    std::string source;  // "primary selection" or "clipboard"
    std::string why;     // NoDisplay: e.g. "DISPLAY is not set"
};

// The most a selection taken as a number may hold, in bytes.
constexpr std::size_t kSelectionLimit = 256;

Selection readSelection(std::chrono::milliseconds deadline);

}  // namespace qd::host
