// The user's country: which one's dialling rules the plug-in uses, and
// where that choice came from. In order: --country, the per-user setting
// (country set), then the locale (LC_ALL, LC_TELEPHONE, LANG).
#pragma once

#include "settings/time_zone.h"

#include <optional>
#include <string>
#include <vector>

namespace qd::host {

// The "countryISO" codes of a bundle's country table, in its order.
bool countryCodes(const std::string &bundleDir, std::vector<std::string> *codes, std::string *error);
// code in the table, ignoring letter case, as the table writes it.
std::optional<std::string> findCountry(const std::vector<std::string> &codes, const std::string &code);

struct CountryChoice {
    std::string code;      // the country the plug-in is given; empty: the locale names none
    std::string source;    // e.g. "--country", "your setting (country set)", "LC_ALL=de_DE.UTF-8"
    bool chosen = false;   // by --country or the setting, not the locale
    bool inTable = false;  // the table has an entry for it: its rules are used, not the defaults
    std::string warning;   // a setting that is not in the table, and so was passed over
    ClockCountry clock;    // where the system's clock is, when the locale chose
};

// option: the --country value (empty: none). False, with *error, when the
// option names a country the table lacks; a setting that does is passed
// over with a warning.
bool chooseCountry(const std::vector<std::string> &codes, const std::string &option,
                   const std::optional<std::string> &setting, CountryChoice *choice, std::string *error);

// The dialling rules the plug-in loaded at registration.
struct DiallingRules {
    std::string countryISO, phoneCode, phoneIDD, phoneNDD;
    std::vector<std::string> refused;  // the keys whose bundle value registration refused (the default stands in)
};

// "country DE, from LC_ALL=de_DE.UTF-8: calling code 49, international prefix 00, national prefix 0", or when
// the table had no entry: "no country: ...; the default rules are used: ..."; shown escaped.
std::string countryLine(const CountryChoice &choice, const DiallingRules &rules);

// "the default dialling rules were used: ..." when no entry matched, for the
// closing line and the notification; empty otherwise.
std::string defaultsNote(const CountryChoice &choice);

// When the locale chose the country and the system's clock is in another:
// "your locale says United States, your clock says Germany: dialled with the
// rules of US; 'quilldial country set DE'", for the notification, so
// that a user whose locale is not where they dial sees why; empty otherwise
// (a country set, the two agree, or the clock's country is not known).
std::string countryHint(const CountryChoice &choice);
// "your clock: Europe/Berlin, in DE" (or in no country, or its zone not known), for country show.
std::string clockLine(const CountryChoice &choice);

}  // namespace qd::host
