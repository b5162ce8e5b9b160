// The current locale from the environment: LC_ALL, then LC_TELEPHONE, then
// LANG. Its country code is the territory of language_TERRITORY.codeset@modifier,
// or the country the host chose (qd/locale.h).
#include "internal.h"

#include "qd/locale.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

extern "C" {
const CFStringRef kCFLocaleCountryCode = QDConstantString("kCFLocaleCountryCodeKey");
}

QDLocaleObj::~QDLocaleObj()
{
    if (countryCode)
        CFRelease(countryCode);
}

namespace {

// Guards chosenCountry, which the host may set while another thread asks for the locale.
std::mutex chosenLock;
std::string chosenCountry;  // set by the host; empty: the environment's

}  // namespace

namespace qd {

LocaleSource environmentLocale()
{
    // The first variable that is set and not empty wins; an empty LC_ALL lets LC_TELEPHONE decide.
    for (const char *var : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) return {var, v};
    }
    return {};
}

// "en_US.UTF-8" is cut to "en_US" and gives "US"; "C" has no underscore and gives an empty string.
// "zh_Hant_TW" does too, because the rest, "Hant_TW", still holds an underscore.
std::string localeTerritory(const std::string &name)
{
    std::string base = name.substr(0, name.find_first_of(".@"));
    std::size_t sep = base.find('_');
    if (sep == std::string::npos)
        return {};
    std::string t = base.substr(sep + 1);
    for (char &c : t) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return {};
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return t;
}

void setLocaleCountry(const std::string &iso)
{
    std::lock_guard<std::mutex> guard(chosenLock);
    // Cleared before the checks, so an empty, overlong or non-alphanumeric code drops an earlier
    // choice and the environment decides again.
    chosenCountry.clear();
    if (iso.size() > 6) return;
    for (char c : iso)
        if (!std::isalnum(static_cast<unsigned char>(c))) return;
    chosenCountry = iso;
}

}  // namespace qd

extern "C" {

CFLocaleRef CFLocaleCopyCurrent(void)
{
    auto *l = new QDLocaleObj();
    l->identifier = qd::environmentLocale().value;
    std::string country;
    {
        // The lock covers just the copy. The locale built from it is a snapshot that later calls
        // to setLocaleCountry() do not change.
        std::lock_guard<std::mutex> guard(chosenLock);
        country = chosenCountry;
    }
    if (country.empty()) country = qd::localeTerritory(l->identifier);
    if (!country.empty())
        l->countryCode = qd::detail::newAsciiString(country);
    return l;
}

CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFStringRef key)
{
    const QDLocaleObj *l = qd::as<QDLocaleObj>(locale);
    const QDStringObj *k = qd::as<QDStringObj>(key);
    if (!l || !k || !k->equals(*qd::as<QDStringObj>(kCFLocaleCountryCode)))
        return nullptr;
    // The locale keeps ownership, so the caller must retain the string to use it beyond the
    // locale's life.
    return l->countryCode;
}

}  // extern "C"
