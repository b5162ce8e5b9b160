#include "settings/bundle_choice.h"

#include "common/i18n.h"
#include "common/output.h"
#include "settings/user_bundle.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace qd::host {

std::string chooseBundle(const std::string &option, SettingsReadLock *reading)
{
    if (!option.empty()) return option;
    std::string base = defaultBundleDir(), error;
    if (userBundleExists() && !refreshUserBundle(base, &error))
        // TRANSLATORS: %s is why, e.g. "cannot create ...: Permission denied".
        say(format(_("warning: the per-user bundle could not be brought up to date: %s"), error.c_str()));
    // Only a writer that kept the lock too long stops it: a lock that cannot
    // be opened is read without (readUserSettings says so).
    if (!reading->take(&error)) {
        say(error);
        return "";
    }
    // A symbolic link in the copy's place is not the user's bundle: the
    // program's own is loaded, and the run says why.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(userBundleDir(), ec)))
        // TRANSLATORS: %s is a warning, e.g. that the per-user bundle is a symbolic link.
        say(format(_("warning: %s"), userBundleRefusal().c_str()));
    return userBundleExists() ? userBundleDir() : base;
}

std::string baseBundle(const std::string &option) { return option.empty() ? defaultBundleDir() : option; }

}  // namespace qd::host
