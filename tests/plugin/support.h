// Helpers for the plug-in core's tests: standard output captured in a file
// (the shared StdoutCapture), the dialling settings set by hand, and a malloc
// that can be made to fail.
#pragma once

#include "plugin/Quilldial.h"
#include "stdout_capture.h"  // qdtest::StdoutCapture

#include <string>

namespace qdtest {

struct Settings {
    const char *idd = "00";
    const char *code = "49";
    const char *ndd = "0";
    const char *prefix = "";
};
// Writes the settings as registration would; countryISO is left alone.
void setSettings(const Settings &s);

// The next nth call of malloc made by the plug-in (1 = the next one) fails;
// 0 disarms. Counts only while armed.
void failMalloc(int nth);

// The UTF-8 text of a string; "<null>" for null.
std::string text(CFStringRef s);

}  // namespace qdtest
