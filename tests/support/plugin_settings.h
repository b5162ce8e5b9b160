// The plug-in's dialling settings set by hand, as registration would write them.
#pragma once

#include "plugin/Quilldial.h"

namespace qdtest {

struct Settings {
    const char *idd = "00";
    const char *code = "49";
    const char *ndd = "0";
    const char *prefix = "";
};
// Writes the settings as registration would; countryISO is left alone.
void setSettings(const Settings &s);

}  // namespace qdtest
