#include "plugin_settings.h"

#include <cstring>

namespace qdtest {

static void copy(char *setting, const char *value)
{
    std::memset(setting, 0, 7);
    std::strncpy(setting, value, 6);
}

void setSettings(const Settings &s)
{
    copy(phoneIDD, s.idd);
    copy(phoneCode, s.code);
    copy(phoneNDD, s.ndd);
    copy(numberPrefix, s.prefix);
}

}  // namespace qdtest
