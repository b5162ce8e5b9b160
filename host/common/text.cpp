/*
 * Checks, repairs, escapes and measures UTF-8 text. sequenceAt() is the shared judge of what is
 * well formed: validUtf8(), toValidUtf8(), terminalText() and plainText() step through the bytes
 * with it, and each settles for itself what a bad byte becomes. Width comes in two measures, code
 * points in textWidth() and terminal columns in displayWidth(), the one padded() uses. ICU
 * supplies case folding, East Asian width, script and character category.
 */
#include "common/text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdio>

namespace qd::host {

namespace {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t sequenceAt(std::string_view s, size_t i)
{
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t extra;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is malformed; this also keeps the loop below
    // inside s.
    if (i + extra >= s.size()) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. C0 80 decodes to 0, below
    // 0x80, and so is refused as overlong; surrogates and values above 0x10FFFF are refused with
    // it.
    static const unsigned minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

}  // namespace

bool validUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t n = sequenceAt(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string toValidUtf8(std::string_view s, size_t *replaced)
{
    std::string out;
    out.reserve(s.size());
    size_t bad = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequenceAt(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++bad;
            // Only one byte is skipped, so whatever follows is judged afresh: E2 82 41 gives two
            // U+FFFD and then "A".
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    if (replaced) *replaced = bad;
    return out;
}

std::string foldCase(std::string_view utf8)
{
    // Folding may change the length ("ß" becomes "ss"), so offsets into the result do not fit the
    // original.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

size_t textWidth(std::string_view utf8)
{
    size_t n = 0;
    // Continuation bytes (10xxxxxx) are passed over: "é", C3 A9, counts once.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string terminalText(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    char buf[12];
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
            ++i;
            continue;
        }
        // ASCII that gets here is a control character or DEL; the 0 sends it to the escape below,
        // so ESC becomes \x1b.
        size_t n = c < 0x80 ? 0 : sequenceAt(s, i);
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
            continue;
        }
        // U+0080 to U+009F: the C1 controls, which a terminal may act on.
        if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(s[i + 1]));
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string padded(const std::string &s, size_t width)
{
    size_t w = displayWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

// Width here counts code points, not columns, and the "…" comes on top of maxWidth: "ab  cd" with
// 4 gives "ab c…", with 3 "ab…".
std::string plainText(std::string_view s, size_t maxWidth)
{
    std::string out;
    size_t width = 0, i = 0;
    bool space = false;
    while (i < s.size()) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : sequenceAt(s, i);
        // Control characters, C1 ones too, are spaces; a byte that is not UTF-8 is U+FFFD.
        bool control = c < 0x20 || c == 0x7f || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
        if (control || c == ' ') {
            // A space is only noted here and written before the next visible character, which
            // merges runs and leaves none at either end.
            space = !out.empty();
        } else {
            // One more character than fits: the rest is cut off.
            if (width + (space ? 1 : 0) >= maxWidth) {
                out += "\xE2\x80\xA6";  // …
                break;
            }
            if (space) {
                out += ' ';
                ++width;
                space = false;
            }
            out += n == 0 ? std::string("\xEF\xBF\xBD") : std::string(s.substr(i, n));
            ++width;
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

bool wideCharacter(char32_t c)
{
    int width = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

bool breaksWithoutSpace(char32_t c)
{
    if (!wideCharacter(c)) return false;
    UErrorCode status = U_ZERO_ERROR;
    // Hangul is wide too, so width alone would not tell it apart.
    return uscript_getScript(static_cast<UChar32>(c), &status) != USCRIPT_HANGUL;
}

bool closingPunctuation(char32_t c)
{
    // The characters listed by number are commas, stops, colons and the like, which Unicode
    // classes as other punctuation, so the two categories miss them.
    const int type = u_charType(static_cast<UChar32>(c));
    return type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION || c == 0x3001 || c == 0x3002 || c == 0xFF0C ||
           c == 0xFF0E || c == 0xFF1A || c == 0xFF1B || c == 0xFF01 || c == 0xFF1F;
}

size_t displayWidth(std::string_view utf8)
{
    // Plain ASCII, as numbers and most labels are: a column a byte.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return utf8.size();
    size_t width = 0;
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Steps by code point, so a character stored as a surrogate pair is measured once.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
        width += wideCharacter(static_cast<char32_t>(text.char32At(i))) ? 2 : 1;
    return width;
}

}  // namespace qd::host
