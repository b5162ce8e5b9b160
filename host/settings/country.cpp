#include "settings/country.h"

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
            *error = "country \"" + terminalText(option) +
                     "\" refused: the country table has no such code ('quilldial country list' lists them)";
            return false;
        }
        *choice = {*found, "--country", true, true, "", {}};
        return true;
    }
    if (setting) {
        if (std::optional<std::string> found = findCountry(codes, *setting)) {
            *choice = {*found, "your setting ('quilldial country set')", true, true, "", {}};
            return true;
        }
        choice->warning = "your country setting \"" + terminalText(*setting) +
                          "\" is not in the country table: the locale's country is used";
    }
    qd::LocaleSource locale = qd::environmentLocale();
    choice->code = qd::localeTerritory(locale.value);
    choice->source = locale.variable.empty() ? "no locale (LC_ALL, LC_TELEPHONE and LANG are unset)"
                                             : locale.variable + "=" + locale.value;
    choice->inTable = findCountry(codes, choice->code).has_value();
    choice->clock = clockCountry();
    return true;
}

std::string countryLine(const CountryChoice &c, const DiallingRules &r)
{
    // A value the bundle gave and registration refused is marked: the default stands in.
    auto value = [&](const std::string &key, const std::string &v, const char *what) {
        std::string text = std::string(what) + " " + v;
        for (const std::string &refused : r.refused)
            if (refused == key) text += " (the bundle's value was refused)";
        return text;
    };
    std::string rules = value("phoneCode", r.phoneCode, "calling code") + ", " +
                        value("phoneIDD", r.phoneIDD, "international prefix") + ", " +
                        value("phoneNDD", r.phoneNDD, "national prefix");
    // The table's codes and the locale's value may hold control characters: shown escaped.
    if (c.inTable) return terminalText("country " + r.countryISO + ", from " + c.source + ": " + rules);
    std::string why = c.code.empty() ? c.source + " names no country"
                                     : "no entry for " + c.code + " (from " + c.source + ") in the country table";
    return terminalText("no country: " + why + "; the default rules are used: " + rules);
}

std::string defaultsNote(const CountryChoice &c)
{
    if (c.inTable) return {};
    // The locale's value and a hand-edited setting may hold control characters: shown escaped.
    const std::string source = terminalText(c.source);
    std::string why = c.code.empty()
                          ? source + " names no country"
                          : "the country table has no entry for " + terminalText(c.code) + " (from " + source + ")";
    return "the default dialling rules were used: " + why + "; set your country with 'quilldial country set CC'";
}

std::string countryHint(const CountryChoice &c)
{
    const std::vector<std::string> &clock = c.clock.countries;
    if (!c.inTable || c.chosen || clock.empty()) return {};
    for (const std::string &country : clock)
        if (country == c.code) return {};
    return terminalText("your locale says " + countryName(c.code) + ", your clock says " + countryName(clock.front()) +
                        ": dialled with the rules of " + c.code + "; 'quilldial country set " + clock.front() + "'");
}

std::string clockLine(const CountryChoice &c)
{
    if (c.clock.zone.empty()) return "your clock: its time zone is not known";
    std::string where;
    for (const std::string &country : c.clock.countries)
        where += (where.empty() ? "" : ", ") + country;
    return terminalText("your clock: " + c.clock.zone + ", " + (where.empty() ? "in no country" : "in " + where));
}

}  // namespace qd::host
