// Helpers for the plug-in core's tests: standard output captured in a file,
// the dialling settings set by hand, and a malloc that can be made to fail.
#pragma once

#include "plugin/Quilldial.h"

#include <string>

namespace qdtest {

// Sends fd 1 to a temporary file from construction until finish().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // What has reached the file so far, without flushing stdout first.
    std::string unflushed() const;
    // Flushes stdout, puts fd 1 back and returns everything written.
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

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
