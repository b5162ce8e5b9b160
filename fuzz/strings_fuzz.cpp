// The .strings reader. Checked: no memory error (ASan); a failure leaves the
// table empty and gives a reason; every key and value of a success is valid
// UTF-8, since titles are made from them.
#include "qd/bundle.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool validUtf8(const std::string &s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    qd::StringTable table;
    std::string error;
    int line = -1;
    if (qd::parseStrings(bytes, &table, &error, &line)) {
        for (const auto &[key, value] : table)
            if (!validUtf8(key) || !validUtf8(value))
                std::abort();
    } else {
        if (!table.empty() || error.empty() || line < 0)
            std::abort();
    }
    return 0;
}
