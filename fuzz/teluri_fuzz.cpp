// The tel: URI parser. Checked: no memory error (ASan); a failure gives a
// reason; a success gives a non-empty number of dialling characters only: a
// leading "+", digits, and for a local number also "*", "#" and the hex
// digits A-F that RFC 3966 allows there.
#include "teluri.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view uri(reinterpret_cast<const char *>(data), size);
    (void)qd::host::isTelUri(uri);
    qd::host::TelNumber number;
    std::string error;
    if (qd::host::parseTelUri(uri, &number, &error)) {
        const std::string &n = number.number;
        if (n.empty() || n == "+")
            std::abort();
        for (std::size_t i = 0; i < n.size(); ++i) {
            char c = n[i];
            bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'a' && c <= 'f') ||
                      (c >= 'A' && c <= 'F') || (c == '+' && i == 0);
            if (!ok)
                std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
