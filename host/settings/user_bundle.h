// Which bundle the host loads, and where the per-user copy is (see
// user_settings.h for what it holds and how it is written).
#pragma once

#include <plist/plist.h>

#include <optional>
#include <string>

namespace qd::host {

// $XDG_DATA_HOME/quilldial, else $HOME/.local/share/quilldial; empty when neither is set.
std::string userDataDir();
// The per-user bundle's place (it may not exist).
std::string userBundleDir();
// Whether a per-user bundle is there: a folder (not a symbolic link) with an Info.plist.
bool userBundleExists();
// Why what is at the per-user bundle's place is not one: a symbolic link
// (the bundle it points to is neither loaded nor written), or a file; empty
// when a folder or nothing is there.
std::string userBundleRefusal();

// The bundle this program comes with: the installed one next to the
// program when it runs from an install, else the one the build made.
std::string defaultBundleDir();

// A bundle's CFBundleExecutable, refused when it would leave Contents/Linux.
bool bundleExecutable(const std::string &bundleDir, std::string *name, std::string *error);
// A name that stays inside its directory: not empty, ".", ".." nor holding "/".
bool safeExecutableName(const std::string &name);

// numberPrefix of a bundle's Info.plist; nullopt when absent (or unreadable: see *error).
std::optional<std::string> bundlePrefix(const std::string &bundleDir, std::string *error);

// A value numberPrefix may take: 1 to 6 characters, each a digit, "*" or "#".
bool validPrefix(const std::string &value, std::string *error);

// The bundle the per-user copy was made from, as its links point.
std::string userBundleBase();

// The string at key in a libplist dictionary; nullopt when dict is null, or
// the value is missing or not a string.
std::optional<std::string> plistString(plist_t dict, const char *key);

// A bundle's Info.plist as a libplist dictionary (the caller frees it);
// null, with *error, when it cannot be read or is not a dictionary.
plist_t readInfoPlist(const std::string &bundleDir, std::string *error);
// The path with links resolved; the path itself when that fails.
std::string canonicalPath(const std::string &path);

}  // namespace qd::host
