// Strings: creation from C text, constant strings, comparison and the
// conversions to ASCII and UTF-8.
#include "internal.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

using qd::as;

namespace qd::detail {

// ORs the bytes together, so one byte of 0x80 or above leaves the top bit set in the result. Empty
// input counts as ASCII.
bool isAscii(std::string_view bytes)
{
    unsigned char acc = 0;
    for (char c : bytes)
        acc |= static_cast<unsigned char>(c);
    return acc < 0x80;
}

// Picks one to four bytes by the size of cp, lead byte first, then six bits per byte: U+20AC
// becomes E2 82 AC. It does not check cp, so surrogates and values above 0x10FFFF must be dealt
// with before the call.
void appendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// A code point beyond 0xFFFF becomes a surrogate pair: for U+1F600 the remainder is 0xF600, whose
// upper bits 0x3D give D83D and lower ten bits 0x200 give DE00.
void appendUnits(std::u16string &out, char32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes UTF-8 into units. With strict, an invalid sequence fails (false);
// otherwise each invalid byte becomes U+FFFD.
bool decodeUtf8(std::string_view in, std::u16string &out, bool strict)
{
    // One unit per byte is enough: even a four-byte sequence yields two units, and an invalid byte
    // yields one.
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        // The smallest code point that needs a sequence of this length; a lower result is an
        // overlong form and is refused below.
        char32_t min;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            // A stray continuation byte or a lead of 0xF8 and above starts no sequence; the
            // negative count makes it invalid.
            extra = -1, cp = 0, min = 0;
        }
        // The last continuation byte, at i + extra, must lie inside the input, so a sequence cut
        // off at the end is refused before any byte past it is read.
        bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < n;
        if (ok) {
            for (int k = 1; k <= extra; ++k) {
                unsigned char c = static_cast<unsigned char>(in[i + k]);
                if ((c & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        // This can only be judged on the assembled value: C0 80 gives 0, below the minimum 0x80,
        // and ED A0 80 gives the surrogate D800.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            // Units decoded so far stay in out, so a strict caller has to discard them on false.
            if (strict)
                return false;
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, and decoding resumes at the next one. C0 80 therefore
            // yields two U+FFFD, the second for the stray 80.
            ++i;
            continue;
        }
        appendUnits(out, cp);
        i += extra + 1;
    }
    return true;
}

// Joins surrogate pairs before encoding and turns a lone half into U+FFFD, so the output is always
// valid UTF-8. Three bytes per unit is the upper bound, since a pair takes four bytes for two
// units.
void appendUtf8Units(std::string &out, const std::u16string &units)
{
    out.reserve(out.size() + units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // The reverse of appendUnits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra increment steps over the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
}

}  // namespace

// The caller must have checked that the bytes are ASCII; nothing is tested here.
QDStringObj *newAsciiString(std::string_view ascii)
{
    auto *s = new QDStringObj();
    s->data.assign(ascii);
    return s;
}

// Lenient creation: malformed bytes become U+FFFD instead of failing the call, unlike
// CFStringCreateWithCString, which returns null for them.
QDStringObj *newStringFromUtf8(std::string_view utf8)
{
    if (isAscii(utf8))
        return newAsciiString(utf8);
    std::u16string units;
    decodeUtf8(utf8, units, false);
    auto *s = new QDStringObj();
    s->assign(units);
    return s;
}

}  // namespace qd::detail

// Chooses the storage from the content: one byte per character when all units are below 0x80,
// otherwise two bytes per unit in native byte order, with wide telling readers which it is. Empty
// text is stored narrow.
void QDStringObj::assign(std::u16string_view text)
{
    bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
    wide = !ascii;
    if (ascii) {
        data.resize(text.size());
        for (std::size_t i = 0; i < text.size(); ++i)
            data[i] = static_cast<char>(text[i]);
    } else {
        data.resize(text.size() * 2);
        std::memcpy(data.data(), text.data(), text.size() * 2);
    }
}

// Narrow data holds only ASCII when set by assign, so widening each char keeps its value. Wide
// data is copied out with memcpy because a char buffer promises no alignment for char16_t.
std::u16string QDStringObj::toUnits() const
{
    if (!wide)
        return std::u16string(data.begin(), data.end());
    std::u16string out(data.size() / 2, u'\0');
    std::memcpy(out.data(), data.data(), data.size());
    return out;
}

namespace qd {

std::string toUtf8(CFStringRef str)
{
    const QDStringObj *s = as<QDStringObj>(str);
    if (!s)
        return {};
    // Narrow data is ASCII and so already valid UTF-8; it is returned without conversion.
    if (!s->wide)
        return s->data;
    std::string out;
    detail::appendUtf8Units(out, s->toUnits());
    return out;
}

CFStringRef createString(std::string_view utf8) { return detail::newStringFromUtf8(utf8); }

CFStringRef createString(std::u16string_view units)
{
    auto *s = new QDStringObj();
    s->assign(units);
    return s;
}

}  // namespace qd

namespace {

// The transparent hash, together with std::equal_to<>, lets the table be searched with a
// string_view without building a std::string for each lookup.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
};

struct ConstantTable {
    std::mutex lock;
    std::unordered_map<std::string, QDStringObj *, ViewHash, std::equal_to<>> strings;
};

ConstantTable &constants()
{
    static ConstantTable *table = new ConstantTable();  // never freed: its strings are immortal
    return *table;
}

// Reduces any difference to -1, 0 or 1, the values of CFComparisonResult.
int sign(long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

extern "C" {

// Equal text yields the same object each time. The lock is held from the lookup through the
// insertion, so two threads asking for new text at once cannot create two objects for it.
CFStringRef QDConstantString(const char *utf8)
{
    if (!utf8)
        return nullptr;
    std::string_view text(utf8);
    ConstantTable &t = constants();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.strings.find(text);
    if (it != t.strings.end())
        return it->second;
    auto *s = new QDStringObj(false, true);
    if (qd::detail::isAscii(text)) {
        s->assignAscii(text);
    } else {
        std::u16string units;
        qd::detail::decodeUtf8(text, units, false);
        s->assign(units);
    }
    // The key is an owned copy, so the table does not depend on the caller's buffer staying alive.
    t.strings.emplace(std::string(text), s);
    return s;
}

// Pure ASCII text is accepted under either the ASCII or the UTF-8 encoding; anything else must be
// declared UTF-8 and decode strictly. A null pointer, another encoding or a malformed sequence
// gives null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding)
{
    if (!cStr)
        return nullptr;
    std::string_view text(cStr);
    if (qd::detail::isAscii(text)) {
        if (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8)
            return qd::detail::newAsciiString(text);
        return nullptr;
    }
    if (encoding != kCFStringEncodingUTF8)
        return nullptr;
    std::u16string units;
    if (!qd::detail::decodeUtf8(text, units, true))
        return nullptr;
    auto *s = new QDStringObj();
    s->assign(units);
    return s;
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef str)
{
    const QDStringObj *src = as<QDStringObj>(str);
    if (!src)
        return nullptr;
    auto *s = new QDStringObj(true);
    // The flag and the bytes must be copied together, as data cannot be interpreted without wide.
    s->wide = src->wide;
    s->data = src->data;
    return s;
}

CFIndex CFStringGetLength(CFStringRef str)
{
    const QDStringObj *s = as<QDStringObj>(str);
    return s ? static_cast<CFIndex>(s->length()) : 0;
}

// An index outside the string gives 0, which a caller cannot tell from a real NUL character.
UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx)
{
    const QDStringObj *s = as<QDStringObj>(str);
    if (!s || idx < 0 || static_cast<std::size_t>(idx) >= s->length())
        return 0;
    return s->at(static_cast<std::size_t>(idx));
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options)
{
    const QDStringObj *x = as<QDStringObj>(a);
    const QDStringObj *y = as<QDStringObj>(b);
    // A missing string sorts before a present one, and two missing ones are equal.
    if (!x || !y)
        return static_cast<CFComparisonResult>(sign((x != nullptr) - (y != nullptr)));
    const bool fold = (options & kCFCompareCaseInsensitive) != 0;
    // With both strings narrow, bytes are compared in place, without building UTF-16 copies, and
    // folding needs only A to Z.
    if (!x->wide && !y->wide) {
        const std::string &p = x->data, &q = y->data;
        std::size_t n = std::min(p.size(), q.size());
        for (std::size_t i = 0; i < n; ++i) {
            int c = static_cast<unsigned char>(p[i]), d = static_cast<unsigned char>(q[i]);
            if (fold) {
                if (c >= 'A' && c <= 'Z')
                    c += 'a' - 'A';
                if (d >= 'A' && d <= 'Z')
                    d += 'a' - 'A';
            }
            if (c != d)
                return static_cast<CFComparisonResult>(sign(c - d));
        }
        // The shared part is equal, so the shorter string sorts first: "ab" before "abc".
        return static_cast<CFComparisonResult>(sign(static_cast<long>(p.size()) - static_cast<long>(q.size())));
    }
    std::u16string p = x->toUnits(), q = y->toUnits();
    if (fold) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t r = u_strCaseCompare(p.data(), static_cast<int32_t>(p.size()), q.data(),
                                     static_cast<int32_t>(q.size()), U_FOLD_CASE_DEFAULT, &status);
        // If ICU reports an error, the comparison falls through to the plain, case-sensitive one
        // by code unit.
        if (U_SUCCESS(status))
            return static_cast<CFComparisonResult>(sign(r));
    }
    int r = p.compare(q);
    return static_cast<CFComparisonResult>(sign(r));
}

// All or nothing: the text is copied only if it fits whole with its terminator, so "abc" needs a
// bufferSize of 4. On failure a usable buffer is left holding an empty string. Wide text cannot be
// had as ASCII.
Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (!buffer || bufferSize <= 0)
        return false;
    const QDStringObj *s = as<QDStringObj>(str);
    const std::size_t room = static_cast<std::size_t>(bufferSize) - 1;
    if (s && (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8)) {
        if (!s->wide) {
            if (s->data.size() <= room) {
                std::memcpy(buffer, s->data.data(), s->data.size());
                buffer[s->data.size()] = 0;
                return true;
            }
        } else if (encoding == kCFStringEncodingUTF8) {
            std::string out = qd::toUtf8(str);
            if (out.size() <= room) {
                std::memcpy(buffer, out.data(), out.size());
                buffer[out.size()] = 0;
                return true;
            }
        }
    }
    buffer[0] = 0;
    return false;
}

// Converts whole characters until the range ends, the buffer is full or one cannot be encoded. It
// returns the UTF-16 units consumed, while usedBufLen receives the bytes produced; the two differ
// for non-ASCII text. A caller can continue at location plus the result.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean, UInt8 *buffer, CFIndex maxBufLen, CFIndex *usedBufLen)
{
    if (usedBufLen)
        *usedBufLen = 0;
    const QDStringObj *s = as<QDStringObj>(str);
    if (!s || (encoding != kCFStringEncodingASCII && encoding != kCFStringEncodingUTF8))
        return 0;
    const CFIndex length = static_cast<CFIndex>(s->length());
    // Comparing with length - location rather than adding location and length avoids overflow for
    // huge values.
    if (range.location < 0 || range.length < 0 || range.location > length ||
        range.length > length - range.location)
        return 0;
    // Without a buffer nothing is written and no limit applies, so the call measures the bytes
    // needed.
    const CFIndex limit = buffer ? std::max<CFIndex>(maxBufLen, 0) : std::numeric_limits<CFIndex>::max();
    const CFIndex end = range.location + range.length;
    CFIndex i = range.location;
    CFIndex used = 0;
    while (i < end) {
        char32_t c = s->at(static_cast<std::size_t>(i));
        CFIndex advance = 1;
        UInt8 bytes[4];
        CFIndex n = 0;
        if (c < 0x80) {
            bytes[n++] = static_cast<UInt8>(c);
        } else if (encoding == kCFStringEncodingUTF8 && (c < 0xD800 || c > 0xDFFF)) {
            std::string tmp;
            qd::detail::appendUtf8(tmp, c);
            for (char b : tmp)
                bytes[n++] = static_cast<UInt8>(b);
        } else if (encoding == kCFStringEncodingUTF8 && c <= 0xDBFF && i + 1 < end &&
                   s->at(static_cast<std::size_t>(i + 1)) >= 0xDC00 &&
                   s->at(static_cast<std::size_t>(i + 1)) <= 0xDFFF) {
            char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s->at(static_cast<std::size_t>(i + 1)) - 0xDC00);
            std::string tmp;
            qd::detail::appendUtf8(tmp, cp);
            for (char b : tmp)
                bytes[n++] = static_cast<UInt8>(b);
            advance = 2;
        } else if (lossByte != 0) {
            bytes[n++] = lossByte;
        } else {
            break;
        }
        // Checked before copying, so a multi-byte character is never split at the end of the
        // buffer.
        if (used + n > limit)
            break;
        if (buffer)
            std::memcpy(buffer + used, bytes, static_cast<std::size_t>(n));
        used += n;
        i += advance;
    }
    if (usedBufLen)
        *usedBufLen = used;
    return i - range.location;
}

}  // extern "C"
