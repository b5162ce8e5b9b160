// Helpers for the plug-in core's tests: standard output captured in a file
// (the shared StdoutCapture), the dialling settings set by hand (the shared
// Settings), and a malloc that can be made to fail.
#pragma once

#include "platform_test.h"  // qdtest::PlatformTest
#include "plugin/Quilldial.h"
#include "plugin_settings.h"  // qdtest::Settings
#include "stdout_capture.h"   // qdtest::StdoutCapture

#include <string>

namespace qdtest {

// The next nth call of malloc made by the plug-in (1 = the next one) fails;
// 0 disarms. Counts only while armed.
void failMalloc(int nth);

// The UTF-8 text of a string; "<null>" for null.
std::string text(CFStringRef s);

}  // namespace qdtest
