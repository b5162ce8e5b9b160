// Which bundle the host loads, and the per-user copy that carries the
// user's numberPrefix.
#pragma once

#include <optional>
#include <string>

namespace qd::host {

// $XDG_DATA_HOME/quilldial, else $HOME/.local/share/quilldial; empty when neither is set.
std::string userDataDir();
// The per-user bundle's place (it may not exist).
std::string userBundleDir();
bool userBundleExists();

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

// Writes the per-user copy of base: Info.plist with numberPrefix set (or
// removed when prefix is nullopt), Resources and the executable linked.
bool writeUserBundle(const std::string &base, const std::optional<std::string> &prefix, std::string *error);
bool removeUserBundle(std::string *error);
// The bundle the per-user copy was made from, as its links point.
std::string userBundleBase();
// Rebuilds the copy from base when it was made from another bundle or base
// changed since; its prefix is kept. False, with *error, when that failed.
bool refreshUserBundle(const std::string &base, std::string *error);

}  // namespace qd::host
