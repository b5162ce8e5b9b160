// The user's last Quilldial notification, kept between runs so that a new
// dial replaces it instead of stacking another beside it (a critical one
// may stay until dismissed). One small file in $XDG_RUNTIME_DIR,
// "quilldial-notification", mode 0600, replaced whole by a rename; a file
// that is not a regular file of this user (a symlink, say) is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qd::host {

// A notification id means something only to the service that gave it: the
// bus (its GUID) and the service's unique name on that bus (never reused
// while the bus lives) say which one.
struct LastNotice {
    std::string bus;
    std::string service;
    std::uint32_t id = 0;
};

// The file's place; empty without an absolute XDG_RUNTIME_DIR.
std::string lastNoticePath();
std::optional<LastNotice> readLastNotice(const std::string &path);
// False, with *error, when it cannot be written; the file is then unchanged.
bool writeLastNotice(const std::string &path, const LastNotice &notice, std::string *error);

}  // namespace qd::host
