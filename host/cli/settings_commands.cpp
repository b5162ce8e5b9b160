// The user's settings: prefix, country and phone, each set, cleared and shown
// (and the country table listed).
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/output.h"
#include "common/text.h"
#include "dial/phone_choice.h"
#include "dial/plugin_load.h"
#include "settings/bundle_choice.h"
#include "settings/country.h"
#include "settings/user_bundle.h"

#include <cstdio>
#include <functional>

namespace qd::host {
namespace {

using Said = std::function<std::string(const SettingsChange &)>;

// Changes the user's settings by edit (nothing is written in a dry run) and
// says what was done, or in a dry run what would have been.
int changeSettings(const Run &run, const std::function<void(UserSettings &)> &edit, const Said &done,
                   const Said &wouldBe)
{
    const Options &o = run.options;
    SettingsChange change;
    std::string error;
    if (!changeUserSettings(baseBundle(o.bundle), edit, o.dryRun, &change, &error)) {
        say(error);
        return kExitSystem;
    }
    if (o.dryRun)
        std::printf("dry run: %s; nothing was written\n", wouldBe(change).c_str());
    else
        std::printf("%s\n", done(change).c_str());
    return kExitDialled;
}

// The country table's codes; false, with the line said, when it cannot be read.
bool tableCodes(const Run &run, std::vector<std::string> *codes)
{
    std::string error;
    if (countryCodes(baseBundle(run.options.bundle), codes, &error)) return true;
    say(error);
    return false;
}

}  // namespace

int commandPrefixSet(Run &run)
{
    const std::string &value = run.options.args[2];
    std::string error;
    if (!validPrefix(value, &error)) {
        say(error);
        return kExitBadInput;
    }
    const std::string shown = "numberPrefix \"" + value + "\"";
    return changeSettings(
        run, [&](UserSettings &s) { s.prefix = value; },
        [&](const SettingsChange &c) { return shown + " set in " + c.dir; },
        [&](const SettingsChange &c) { return shown + " would be set in " + c.dir; });
}

int commandPrefixClear(Run &run)
{
    std::string why;
    // An empty prefix keeps a prefix of the bundle itself out of the copy.
    const bool baseHasPrefix = bundlePrefix(baseBundle(run.options.bundle), &why).has_value();
    auto where = [&](const SettingsChange &c) {
        return c.removed ? ": the per-user bundle " + c.dir + (run.options.dryRun ? " would be" : " is") + " removed"
                         : " in " + c.dir;
    };
    return changeSettings(
        run,
        [&](UserSettings &s) {
            if (baseHasPrefix)
                s.prefix = "";
            else
                s.prefix.reset();
        },
        [&](const SettingsChange &c) { return "numberPrefix cleared" + where(c); },
        [&](const SettingsChange &c) { return "numberPrefix would be cleared" + where(c); });
}

int commandPrefixShow(Run &run)
{
    SettingsReadLock reading;
    std::string dir = chooseBundle(run.options.bundle, &reading), error;
    if (dir.empty()) return kExitLockTimeout;
    std::optional<std::string> prefix = bundlePrefix(dir, &error);
    if (!error.empty()) {
        say(error);
        return kExitNotLoadable;
    }
    if (prefix)
        std::printf("numberPrefix \"%s\" (in %s)\n", terminalText(*prefix).c_str(), dir.c_str());
    else
        std::printf("no numberPrefix (in %s)\n", dir.c_str());
    return kExitDialled;
}

int commandCountrySet(Run &run)
{
    std::vector<std::string> codes;
    if (!tableCodes(run, &codes)) return kExitNotLoadable;
    const std::string &asked = run.options.args[2];
    std::optional<std::string> found = findCountry(codes, asked);
    if (!found) {
        say("country \"" + asked +
            "\" refused: the country table has no such code ('quilldial country list' lists them)");
        return kExitBadInput;
    }
    return changeSettings(
        run, [&](UserSettings &s) { s.country = *found; },
        [&](const SettingsChange &c) { return "country " + *found + " set in " + c.dir; },
        [&](const SettingsChange &c) { return "country " + *found + " would be set in " + c.dir; });
}

int commandCountryClear(Run &run)
{
    const std::string then = "the locale's country is used";
    return changeSettings(
        run, [](UserSettings &s) { s.country.reset(); },
        [&](const SettingsChange &) { return "country setting cleared: " + then; },
        [&](const SettingsChange &) { return "the country setting would be cleared (then " + then + ")"; });
}

int commandCountryShow(Run &run)
{
    PlugIn plugIn;
    CountryChoice country;
    PlugInChoice choice{run.options.bundle, run.options.country, run.settings.country};
    if (int rc = loadPlugIn(choice, &plugIn, &country)) return rc;
    std::printf("%s\n", countryLine(country, plugIn.rules()).c_str());
    if (!country.chosen) std::printf("%s\n", clockLine(country).c_str());
    std::string hint = countryHint(country);
    if (!hint.empty()) std::printf("%s\n", hint.c_str());
    if (!country.inTable) std::printf("set your country with 'quilldial country set CC'\n");
    return kExitDialled;
}

int commandCountryList(Run &run)
{
    std::vector<std::string> codes;
    if (!tableCodes(run, &codes)) return kExitNotLoadable;
    for (const std::string &c : codes)
        std::printf("%s\n", c.c_str());
    return kExitDialled;
}

int commandPhoneSet(Run &run)
{
    const std::string &port = run.options.args[2];
    std::string error;
    if (!parsePhoneChoice(port, &error)) {
        say(error);
        return kExitBadInput;
    }
    return changeSettings(
        run, [&](UserSettings &s) { s.phone = port; },
        [&](const SettingsChange &c) { return "phone " + port + " set in " + c.dir + ": only that phone dials"; },
        [&](const SettingsChange &c) { return "phone " + port + " would be set in " + c.dir; });
}

int commandPhoneClear(Run &run)
{
    return changeSettings(
        run, [](UserSettings &s) { s.phone.reset(); },
        [](const SettingsChange &) { return std::string("phone setting cleared: every attached phone dials"); },
        [](const SettingsChange &) { return std::string("the phone setting would be cleared"); });
}

int commandPhoneShow(Run &run)
{
    const Options &o = run.options;
    if (!o.phone.empty())
        std::printf("phone %s, from --phone: only that phone dials\n", terminalText(o.phone).c_str());
    else if (run.settings.phone)
        std::printf("phone %s, from your setting ('quilldial phone set'): only that phone dials\n",
                    terminalText(*run.settings.phone).c_str());
    else
        std::printf("no phone chosen: every attached phone dials\n");
    return kExitDialled;
}

}  // namespace qd::host
