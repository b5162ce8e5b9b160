// The current locale's country, as CFLocaleCopyCurrent reports it: the
// territory of the environment's locale (LC_ALL, then LC_TELEPHONE, then
// LANG), unless the host has chosen a country for the user.
#pragma once

#include <string>

namespace qd {

// The locale variable in force and its value, e.g. {"LC_ALL", "de_DE.UTF-8"};
// both empty when none is set.
struct LocaleSource {
    std::string variable;
    std::string value;
};
LocaleSource environmentLocale();
// The territory of a locale name ("de_DE.UTF-8" -> "DE"), upper-cased; empty
// when it has none ("C.UTF-8", "POSIX", "de").
std::string localeTerritory(const std::string &name);

// From now on the current locale's country is iso (letters or digits, at
// most 6); empty: the environment's again.
void setLocaleCountry(const std::string &iso);

}  // namespace qd
