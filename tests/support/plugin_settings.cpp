/*
 * Writes a test's dialling settings and calling codes straight into the plug-in's global
 * variables.
 */
#include "plugin_settings.h"

#include <cstring>

namespace qdtest {

static void copy(char *setting, const char *value)
{
    // At most six of the seven cleared bytes are written, so a longer value is cut and still ends
    // in NUL.
    std::memset(setting, 0, 7);
    std::strncpy(setting, value, 6);
}

void setSettings(const Settings &s)
{
    copy(phoneIDD, s.idd);
    copy(phoneCode, s.code);
    copy(phoneNDD, s.ndd);
    copy(numberPrefix, s.prefix);
    nationalNumberLength = static_cast<UInt8>(s.nationalLength);
}

void setCallingCodes(std::initializer_list<CallingCode> codes)
{
    std::memset(callingCodes, 0, sizeof callingCodes);
    for (const CallingCode &c : codes) {
        copy(callingCodes[c.code].ndd, c.ndd);
        callingCodes[c.code].flags = callingCodeKnown | (c.bare ? callingCodeBareNDD : 0);
    }
}

}  // namespace qdtest
