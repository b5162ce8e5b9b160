#include "dial/plugin_load.h"

#include "common/exit_status.h"
#include "common/i18n.h"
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
        // TRANSLATORS: %s is a warning, e.g. that the country setting is not in the country table.
        if (!choice.warning.empty()) say(format(_("warning: %s"), choice.warning.c_str()));
        qd::setLocaleCountry(choice.chosen ? choice.code : "");
    }
    if (country) *country = choice;
    switch (plugIn->load(dir, &error)) {
    case LoadStatus::Loaded: break;
    case LoadStatus::NotLoadable: say(error); return kExitNotLoadable;
    case LoadStatus::RegistrationFailed: say(error); return kExitRegistration;
    }
    for (const RefusedSetting &refused : plugIn->refusedSettings())
        // TRANSLATORS: %s is the plug-in's own line on a setting of the bundle it refused, in English (e.g.
        // 'phoneNDD "0;ATH" of country entry DE refused: ...').
        say(format(_("warning: the bundle's %s"), refused.line.c_str()));
    if (!plugIn->appliesToPhones()) {
        say(_("the plug-in's action does not apply to phone numbers; it is not offered"));
        return kExitNotLoadable;
    }
    return kExitDialled;
}

}  // namespace qd::host
