// The plug-in's dialling settings set by hand, as registration would write them.
#pragma once

#include "plugin/Quilldial.h"

#include <initializer_list>

namespace qdtest {

struct Settings {
    const char *idd = "00";
    const char *code = "49";
    const char *ndd = "0";
    const char *prefix = "";
    unsigned nationalLength = 0;  // nationalNumberLength of the user's entry
};
// Writes the settings as registration would; countryISO is left alone.
void setSettings(const Settings &s);

// What registration keeps of one calling code of the country table.
struct CallingCode {
    int code;
    const char *ndd;
    bool bare;  // no number of the code begins with its trunk prefix
};
// Fills the calling code table with these codes only.
void setCallingCodes(std::initializer_list<CallingCode> codes);

}  // namespace qdtest
