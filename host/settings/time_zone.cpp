/*
 * Works out which zone the system clock is set to and which countries that zone belongs to, and
 * turns country codes into readable names. clockCountry takes a candidate from systemZone, accepts
 * it only if it names a file in the zone database, then looks it up in the tables there. Failures
 * along the way throw nothing and report no error: they leave the zone or its countries empty.
 * countryName is independent of this and goes through ICU.
 */
#include "settings/time_zone.h"

#include "common/i18n.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qd::host {
namespace {

// "Europe/Berlin" from a zone file's path, or the name itself.
std::string zoneOfPath(const std::string &path)
{
    const std::string marker = "zoneinfo/";
    size_t at = path.rfind(marker);
    return at == std::string::npos ? path : path.substr(at + marker.size());
}

// A name of the database: letters, digits, "/", "_", "-", "+"; no "..".
bool zoneName(const std::string &name)
{
    // A leading "/" has to be refused because joining an absolute path to the database folder
    // would discard the folder.
    if (name.empty() || name.size() > 64 || name[0] == '/' || name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

std::string systemZone()
{
    // An empty TZ counts as unset. The value is returned unchecked, so the caller must validate
    // it.
    if (const char *tz = std::getenv("TZ"); tz && *tz) {
        std::string v = tz[0] == ':' ? tz + 1 : tz;
        return zoneOfPath(v);
    }
    std::ifstream timezone("/etc/timezone");
    std::string line;
    if (timezone && std::getline(timezone, line) && zoneName(line)) return line;
    std::error_code ec;
    fs::path target = fs::read_symlink("/etc/localtime", ec);
    return ec ? "" : zoneOfPath(target.string());
}

// The countries of zone in a table of the database: "CC[,CC...]<TAB>coordinates<TAB>zone...".
std::vector<std::string> countriesIn(const std::string &table, const std::string &zone)
{
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string codes, coordinates, name;
        if (!std::getline(fields, codes, '\t') || !std::getline(fields, coordinates, '\t') ||
            !std::getline(fields, name, '\t'))
            continue;
        if (name != zone) continue;
        std::vector<std::string> out;
        // A row starting "CH,DE,LI" gives {"CH", "DE", "LI"}, in the table's order.
        std::istringstream list(codes);
        for (std::string code; std::getline(list, code, ',');)
            out.push_back(code);
        return out;
    }
    return {};
}

}  // namespace

ClockCountry clockCountry(const std::string &zoneinfo)
{
    ClockCountry c;
    std::string zone = systemZone();
    // A rule written out (TZ=CET-1CEST) names no place.
    std::error_code ec;
    // "CET-1CEST" passes zoneName, having only letters, a digit and a hyphen; the file test is
    // what rejects it.
    if (!zoneName(zone) || !fs::is_regular_file(fs::path(zoneinfo) / zone, ec)) return c;
    c.zone = zone;
    // One country for each zone where the table has it, else the zones since 1970.
    c.countries = countriesIn(zoneinfo + "/zone.tab", zone);
    if (c.countries.empty()) c.countries = countriesIn(zoneinfo + "/zone1970.tab", zone);
    return c;
}

std::string countryName(const std::string &code)
{
    std::string messages = messagesLanguage();
    // "de_DE.UTF-8" is cut to "de_DE". The temporary substring outlives the constructor call, so
    // its c_str() stays valid.
    icu::Locale language(messages == "C" ? "en" : messages.substr(0, messages.find_first_of(".@")).c_str());
    icu::UnicodeString name;
    icu::Locale("", code.c_str()).getDisplayCountry(language, name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? code : out;
}

}  // namespace qd::host
