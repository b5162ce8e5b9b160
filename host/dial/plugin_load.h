// The plug-in loaded as a run needs it: from the bundle chosen, with the
// user's country as the locale's, and its action applying to phone numbers.
#pragma once

#include "dial/plugin_host.h"
#include "settings/country.h"
#include "settings/user_settings.h"

#include <optional>
#include <string>

namespace qd::host {

struct PlugInChoice {
    std::string bundle;                         // --bundle (empty: the usual choice)
    std::string country;                        // --country (empty: none)
    std::optional<std::string> countrySetting;  // country set
};

// Loads the plug-in with the user's country: the locale's country that
// registration reads is the one chooseCountry() gives. reading, when given,
// stays held for the caller's further reads of the bundle (its title). An
// exit status: 0, or why not with its line said.
int loadPlugIn(const PlugInChoice &choice, PlugIn *plugIn, CountryChoice *country = nullptr,
               SettingsReadLock *reading = nullptr);

}  // namespace qd::host
