// The .strings reader. Checked: no memory error (ASan); a failure leaves the
// table empty and gives a reason; every key and value of a success is valid
// UTF-8, since titles are made from them; a success written again as a table
// of its own ("key" = "value"; with every quote, backslash and control
// character escaped) reads back as the same table, in UTF-8, in UTF-16 LE
// with a byte-order mark and in UTF-16 BE without one.
#include "qd/bundle.h"

#include <cstdint>
#include <cstdio>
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

// The table as a .strings text in UTF-8.
std::string written(const qd::StringTable &table)
{
    auto quoted = [](const std::string &s) {
        std::string q = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                q += '\\';
                q += static_cast<char>(c);
            } else if (c == '\n') {
                q += "\\n";
            } else if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\U%04X", c);
                q += buf;
            } else {
                q += static_cast<char>(c);
            }
        }
        return q + "\"";
    };
    std::string text = "/* written again */\n";
    for (const auto &[key, value] : table)
        text += quoted(key) + " = " + quoted(value) + ";\n";
    return text;
}

// UTF-8 text (valid) in UTF-16, in either byte order.
std::string utf16(const std::string &utf8, bool bigEndian, bool bom)
{
    std::string out;
    auto unit = [&](char16_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (bom) unit(0xFEFF);
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return out;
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
        const std::string text = written(table);
        for (const std::string &form : {text, utf16(text, false, true), utf16(text, true, false)}) {
            qd::StringTable again;
            std::string why;
            if (!qd::parseStrings(form, &again, &why) || again != table) std::abort();
        }
    } else {
        if (!table.empty() || error.empty() || line < 0)
            std::abort();
    }
    return 0;
}
