#include "settings/bundle_choice.h"

#include "common/output.h"
#include "settings/user_bundle.h"

namespace qd::host {

std::string chooseBundle(const std::string &option, SettingsReadLock *reading)
{
    if (!option.empty()) return option;
    std::string base = defaultBundleDir(), error;
    if (userBundleExists() && !refreshUserBundle(base, &error))
        say("warning: the per-user bundle could not be brought up to date: " + error);
    bool busy = false;
    if (!reading->take(&error, &busy)) {
        if (busy) {
            say(error);
            return "";
        }
        say("warning: " + error);
    }
    return userBundleExists() ? userBundleDir() : base;
}

std::string baseBundle(const std::string &option) { return option.empty() ? defaultBundleDir() : option; }

}  // namespace qd::host
