// The country of the system's clock: its time zone (TZ, else /etc/timezone,
// else where /etc/localtime leads) and the countries the time zone table
// places it in, so that a locale of one country on a computer in another can
// be pointed out.
#pragma once

#include <string>
#include <vector>

namespace qd::host {

struct ClockCountry {
    std::string zone;                    // e.g. "Europe/Berlin"; empty: unknown
    std::vector<std::string> countries;  // ISO codes, e.g. {"DE"}; empty: the zone is in no country (UTC)
};

// zoneinfo: the time zone database's folder (zone.tab, zone1970.tab).
ClockCountry clockCountry(const std::string &zoneinfo = "/usr/share/zoneinfo");

// A country's name in the language of the messages, e.g. "Germany"; the code
// itself when no name is known.
std::string countryName(const std::string &code);

}  // namespace qd::host
