// The current locale from the environment: LC_ALL, then LC_TELEPHONE, then
// LANG. Its country code is the territory of language_TERRITORY.codeset@modifier.
#include "internal.h"

#include <cctype>
#include <cstdlib>

extern "C" {
const CFStringRef kCFLocaleCountryCode = QDConstantString("kCFLocaleCountryCodeKey");
}

QDLocaleObj::~QDLocaleObj()
{
    if (countryCode)
        CFRelease(countryCode);
}

namespace {

std::string currentLocaleName()
{
    for (const char *var : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v)
            return v;
    }
    return {};
}

// The territory of a locale name, upper-cased; empty when there is none.
std::string territoryOf(const std::string &name)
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

}  // namespace

extern "C" {

CFLocaleRef CFLocaleCopyCurrent(void)
{
    auto *l = new QDLocaleObj();
    l->identifier = currentLocaleName();
    std::string country = territoryOf(l->identifier);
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
    return l->countryCode;
}

}  // extern "C"
