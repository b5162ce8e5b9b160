#include "dial/plugin_load.h"

#include "common/exit_status.h"
#include "common/output.h"
#include "settings/bundle_choice.h"

#include "qd/locale.h"

#include <vector>

namespace qd::host {

int loadPlugIn(const PlugInChoice &c, PlugIn *plugIn, CountryChoice *country, SettingsReadLock *reading)
{
    SettingsReadLock own;
    std::string dir = chooseBundle(c.bundle, reading ? reading : &own);
    if (dir.empty()) return kExitLockTimeout;
    std::string error;
    std::vector<std::string> codes;
    CountryChoice choice;
    if (countryCodes(dir, &codes, &error)) {
        if (!chooseCountry(codes, c.country, c.countrySetting, &choice, &error)) {
            say(error);
            return kExitBadInput;
        }
        if (!choice.warning.empty()) say("warning: " + choice.warning);
        qd::setLocaleCountry(choice.chosen ? choice.code : "");
    }
    if (country) *country = choice;
    switch (plugIn->load(dir, &error)) {
    case LoadStatus::Loaded: break;
    case LoadStatus::NotLoadable: say(error); return kExitNotLoadable;
    case LoadStatus::RegistrationFailed: say(error); return kExitRegistration;
    }
    for (const RefusedSetting &refused : plugIn->refusedSettings())
        say("warning: the bundle's " + refused.line);
    if (!plugIn->appliesToPhones()) {
        say("the plug-in's action does not apply to phone numbers; it is not offered");
        return kExitNotLoadable;
    }
    return kExitDialled;
}

}  // namespace qd::host
