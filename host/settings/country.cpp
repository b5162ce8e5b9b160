#include "settings/country.h"

#include "common/i18n.h"
#include "common/text.h"
#include "settings/user_bundle.h"

#include "qd/locale.h"

#include <plist/plist.h>

#include <cctype>
#include <cstdlib>

namespace qd::host {

bool countryCodes(const std::string &bundleDir, std::vector<std::string> *codes, std::string *error)
{
    codes->clear();
    plist_t info = readInfoPlist(bundleDir, error);
    if (!info) return false;
    plist_t table = plist_dict_get_item(info, "CountryISOCodes");
    if (table && plist_get_node_type(table) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(table, &it);
        char *key = nullptr;
        plist_t entry = nullptr;
        for (plist_dict_next_item(table, it, &key, &entry); entry; plist_dict_next_item(table, it, &key, &entry)) {
            std::free(key);
            key = nullptr;
            plist_t iso = plist_get_node_type(entry) == PLIST_DICT ? plist_dict_get_item(entry, "countryISO") : nullptr;
            if (!iso || plist_get_node_type(iso) != PLIST_STRING) continue;
            char *s = nullptr;
            plist_get_string_val(iso, &s);
            if (s && *s) codes->push_back(s);
            std::free(s);
        }
        std::free(it);
    }
    plist_free(info);
    return true;
}

std::optional<std::string> findCountry(const std::vector<std::string> &codes, const std::string &code)
{
    auto upper = [](std::string s) {
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string want = upper(code);
    if (want.empty()) return std::nullopt;
    for (const std::string &c : codes)
        if (upper(c) == want) return c;
    return std::nullopt;
}

bool chooseCountry(const std::vector<std::string> &codes, const std::string &option,
                   const std::optional<std::string> &setting, CountryChoice *choice, std::string *error)
{
    *choice = CountryChoice{};
    if (!option.empty()) {
        std::optional<std::string> found = findCountry(codes, option);
        if (!found) {
            // TRANSLATORS: %1$s is the code asked for, %2$s the command that lists the codes.
            *error = format(_("country \"%s\" refused: the country table has no such code ('%s' lists them)"),
                            terminalText(option).c_str(), "quilldial country list");
            return false;
        }
        *choice = {*found, "--country", true, true, "", {}};
        return true;
    }
    if (setting) {
        if (std::optional<std::string> found = findCountry(codes, *setting)) {
            // TRANSLATORS: where the country comes from, after "country DE, from "; %s is the command that sets it.
            *choice = {*found, format(_("your setting ('%s')"), "quilldial country set"), true, true, "", {}};
            return true;
        }
        choice->warning =
            // TRANSLATORS: %s is the code of the setting.
            format(_("your country setting \"%s\" is not in the country table: the locale's country is used"),
                   terminalText(*setting).c_str());
    }
    qd::LocaleSource locale = qd::environmentLocale();
    choice->code = qd::localeTerritory(locale.value);
    choice->source = locale.variable.empty()
                         // TRANSLATORS: where the country would come from, when it comes from none; %1$s, %2$s and %3$s
                         // are environment variables, LC_ALL, LC_TELEPHONE and LANG.
                         ? format(_("no locale (%s, %s and %s are unset)"), "LC_ALL", "LC_TELEPHONE", "LANG")
                         : locale.variable + "=" + locale.value;
    choice->inTable = findCountry(codes, choice->code).has_value();
    choice->clock = clockCountry();
    return true;
}

std::string countryLine(const CountryChoice &c, const DiallingRules &r)
{
    // A value the bundle gave and registration refused is marked: the default stands in.
    auto value = [&](const std::string &key, const std::string &v) {
        std::string text = v;
        for (const std::string &refused : r.refused)
            // TRANSLATORS: %s is a value of the dialling rules (e.g. 0), in "calling code %s, ...".
            if (refused == key) text = format(_("%s (the bundle's value was refused)"), text.c_str());
        return text;
    };
    // TRANSLATORS: the dialling rules: a country's calling code (49), its international prefix (00) and its
    // national prefix (0).
    std::string rules = format(_("calling code %s, international prefix %s, national prefix %s"),
                               value("phoneCode", r.phoneCode).c_str(), value("phoneIDD", r.phoneIDD).c_str(),
                               value("phoneNDD", r.phoneNDD).c_str());
    // The table's codes and the locale's value may hold control characters: shown escaped.
    if (c.inTable)
        return terminalText(
            // TRANSLATORS: %1$s is a country's code (DE), %2$s where it comes from ("--country", "your setting (...)"
            // or a locale variable, LANG=de_DE.UTF-8), %3$s the dialling rules ("calling code 49, ...").
            format(_("country %s, from %s: %s"), r.countryISO.c_str(), c.source.c_str(), rules.c_str()));
    std::string why =
        c.code.empty()
            // TRANSLATORS: %s is where the country would come from (a locale variable, LANG=C.UTF-8).
            ? format(_("%s names no country"), c.source.c_str())
            // TRANSLATORS: %1$s is a country's code, %2$s where it comes from (LANG=xx_XX.UTF-8).
            : format(_("no entry for %s (from %s) in the country table"), c.code.c_str(), c.source.c_str());
    // TRANSLATORS: %1$s is why there is no country, %2$s the dialling rules used ("calling code 1, ...").
    return terminalText(format(_("no country: %s; the default rules are used: %s"), why.c_str(), rules.c_str()));
}

std::string defaultsNote(const CountryChoice &c)
{
    if (c.inTable) return {};
    // The locale's value and a hand-edited setting may hold control characters: shown escaped.
    const std::string source = terminalText(c.source);
    std::string why = c.code.empty()
                          // TRANSLATORS: %s is where the country would come from (a locale variable, LANG=C.UTF-8).
                          ? format(_("%s names no country"), source.c_str())
                          // TRANSLATORS: %1$s is a country's code, %2$s where it comes from (LANG=xx_XX.UTF-8).
                          : format(_("the country table has no entry for %s (from %s)"), terminalText(c.code).c_str(),
                                   source.c_str());
    // TRANSLATORS: %1$s is why (there is no country, or no entry for it), %2$s the command that sets the country.
    return format(_("the default dialling rules were used: %s; set your country with '%s'"), why.c_str(),
                  "quilldial country set CC");
}

std::string countryHint(const CountryChoice &c)
{
    const std::vector<std::string> &clock = c.clock.countries;
    if (!c.inTable || c.chosen || clock.empty()) return {};
    for (const std::string &country : clock)
        if (country == c.code) return {};
    const std::string command = "quilldial country set " + clock.front();
    // TRANSLATORS: %1$s is the locale's country by name (United States), %2$s the clock's (Germany), %3$s the code of
    // the rules used (US), %4$s the command that sets the clock's country ("quilldial country set DE").
    return terminalText(format(_("your locale says %s, your clock says %s: dialled with the rules of %s; '%s'"),
                               countryName(c.code).c_str(), countryName(clock.front()).c_str(), c.code.c_str(),
                               command.c_str()));
}

std::string clockLine(const CountryChoice &c)
{
    if (c.clock.zone.empty()) return _("your clock: its time zone is not known");
    std::string where;
    for (const std::string &country : c.clock.countries)
        where += (where.empty() ? "" : ", ") + country;
    if (where.empty())
        // TRANSLATORS: %s is the system's time zone (e.g. Etc/UTC), which is in no country.
        return terminalText(format(_("your clock: %s, in no country"), c.clock.zone.c_str()));
    // TRANSLATORS: %1$s is the system's time zone (Europe/Berlin), %2$s the codes of its countries (DE).
    return terminalText(format(_("your clock: %s, in %s"), c.clock.zone.c_str(), where.c_str()));
}

}  // namespace qd::host
