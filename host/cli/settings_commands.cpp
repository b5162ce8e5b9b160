// The user's settings: prefix, country and phone, each set, cleared and shown
// (and the country table listed).
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/i18n.h"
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
        // TRANSLATORS: %s is what would have been done, e.g. 'country DE would be set in ~/.local/share/...'.
        std::printf("%s\n", format(_("dry run: %s; nothing was written"), wouldBe(change).c_str()).c_str());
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
    return changeSettings(
        run, [&](UserSettings &s) { s.prefix = value; },
        [&](const SettingsChange &c) {
            // TRANSLATORS: %1$s is the setting's name in the bundle, "numberPrefix", %2$s its value, %3$s the folder of
            // the per-user bundle.
            return format(_("%s \"%s\" set in %s"), "numberPrefix", value.c_str(), c.dir.c_str());
        },
        [&](const SettingsChange &c) {
            return format(_("%s \"%s\" would be set in %s"), "numberPrefix", value.c_str(), c.dir.c_str());
        });
}

int commandPrefixClear(Run &run)
{
    std::string why;
    // An empty prefix keeps a prefix of the bundle itself out of the copy.
    const bool baseHasPrefix = bundlePrefix(baseBundle(run.options.bundle), &why).has_value();
    return changeSettings(
        run,
        [&](UserSettings &s) {
            if (baseHasPrefix)
                s.prefix = "";
            else
                s.prefix.reset();
        },
        [&](const SettingsChange &c) {
            // TRANSLATORS: %1$s is the setting's name in the bundle, "numberPrefix", %2$s the folder of the per-user
            // bundle (removed when it holds no setting any more).
            return c.removed ? format(_("%s cleared: the per-user bundle %s is removed"), "numberPrefix", c.dir.c_str())
                             : format(_("%s cleared in %s"), "numberPrefix", c.dir.c_str());
        },
        [&](const SettingsChange &c) {
            return c.removed ? format(_("%s would be cleared: the per-user bundle %s would be removed"), "numberPrefix",
                                      c.dir.c_str())
                             : format(_("%s would be cleared in %s"), "numberPrefix", c.dir.c_str());
        });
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
        std::printf("%s\n",
                    // TRANSLATORS: %1$s is the setting's name in the bundle, "numberPrefix", then its value and the
                    // bundle's folder.
                    format(_("%s \"%s\" (in %s)"), "numberPrefix", terminalText(*prefix).c_str(), dir.c_str()).c_str());
    else
        // TRANSLATORS: %1$s is the setting's name in the bundle, "numberPrefix", %2$s the bundle's folder.
        std::printf("%s\n", format(_("no %s (in %s)"), "numberPrefix", dir.c_str()).c_str());
    return kExitDialled;
}

int commandCountrySet(Run &run)
{
    std::vector<std::string> codes;
    if (!tableCodes(run, &codes)) return kExitNotLoadable;
    const std::string &asked = run.options.args[2];
    std::optional<std::string> found = findCountry(codes, asked);
    if (!found) {
        // TRANSLATORS: %1$s is the code asked for, %2$s the command that lists the codes.
        say(format(_("country \"%s\" refused: the country table has no such code ('%s' lists them)"), asked.c_str(),
                   "quilldial country list"));
        return kExitBadInput;
    }
    return changeSettings(
        run, [&](UserSettings &s) { s.country = *found; },
        // TRANSLATORS: %1$s is a country's code (e.g. DE), %2$s the folder of the per-user bundle.
        [&](const SettingsChange &c) { return format(_("country %s set in %s"), found->c_str(), c.dir.c_str()); },
        [&](const SettingsChange &c) {
            return format(_("country %s would be set in %s"), found->c_str(), c.dir.c_str());
        });
}

int commandCountryClear(Run &run)
{
    return changeSettings(
        run, [](UserSettings &s) { s.country.reset(); },
        [](const SettingsChange &) { return std::string(_("country setting cleared: the locale's country is used")); },
        [](const SettingsChange &) {
            return std::string(_("the country setting would be cleared (then the locale's country is used)"));
        });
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
    if (!country.inTable)
        // TRANSLATORS: %s is a command, "quilldial country set CC".
        std::printf("%s\n", format(_("set your country with '%s'"), "quilldial country set CC").c_str());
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
        [&](const SettingsChange &c) {
            // TRANSLATORS: %1$s is a phone's USB port (e.g. 1-4.2) or bus:address, %2$s the folder of the per-user
            // bundle.
            return format(_("phone %s set in %s: only that phone dials"), port.c_str(), c.dir.c_str());
        },
        [&](const SettingsChange &c) { return format(_("phone %s would be set in %s"), port.c_str(), c.dir.c_str()); });
}

int commandPhoneClear(Run &run)
{
    return changeSettings(
        run, [](UserSettings &s) { s.phone.reset(); },
        [](const SettingsChange &) { return std::string(_("phone setting cleared: every attached phone dials")); },
        [](const SettingsChange &) { return std::string(_("the phone setting would be cleared")); });
}

int commandPhoneShow(Run &run)
{
    const Options &o = run.options;
    std::string line;
    if (!o.phone.empty())
        // TRANSLATORS: %1$s is a phone's USB port (e.g. 1-4.2) or bus:address, %2$s the option that chose it,
        // "--phone".
        line = format(_("phone %s, from %s: only that phone dials"), terminalText(o.phone).c_str(), "--phone");
    else if (run.settings.phone)
        // TRANSLATORS: %1$s is a phone's USB port (e.g. 1-4.2) or bus:address, %2$s the command that set it.
        line = format(_("phone %s, from your setting ('%s'): only that phone dials"),
                      terminalText(*run.settings.phone).c_str(), "quilldial phone set");
    else
        line = _("no phone chosen: every attached phone dials");
    std::printf("%s\n", line.c_str());
    return kExitDialled;
}

}  // namespace qd::host
