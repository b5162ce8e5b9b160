// Which bundle a run loads the plug-in from: --bundle, else the user's own
// copy (the settings of user_settings.h), else the program's own bundle.
#pragma once

#include "settings/user_settings.h"

#include <string>

namespace qd::host {

// option: --bundle (empty: none). The copy is brought up to date first, then
// looked for under reading, which the caller holds while it reads the bundle.
// A symbolic link in the copy's place is not loaded: the program's own
// bundle is, with a line that says why. Empty, with the line said, when a
// writer kept the copy too long.
std::string chooseBundle(const std::string &option, SettingsReadLock *reading);

// The bundle the per-user copy is made from: option when given, else the
// program's own bundle.
std::string baseBundle(const std::string &option);

}  // namespace qd::host
