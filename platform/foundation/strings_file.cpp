// The .strings table reader: "key" = "value"; entries with /* */ and //
// comments and backslash escapes, in UTF-8 or UTF-16 (with a byte-order mark
// or without).
#include "internal.h"

#include "qd/bundle.h"

#include <cstdio>

namespace {

// Turns the bytes of a strings table into a key-to-value map of UTF-8 strings. parseStrings sniffs
// the bytes first: property lists go through fromPlist, while other input is decoded into code
// points and then walked by Parser. Decoding up front lets the grammar ignore the file's encoding
// and compare plain characters. The stages share one failure record, filled just before a stage
// returns false, whose line is 1-based or 0 when no line applies. Results collect in a local map,
// so a failure halfway never hands the caller part of a table.
struct Failure {
    std::string message;
    int line;
};

// Decodes the file into code points; false with *fail set on a bad sequence.
bool decode(std::string_view bytes, std::u32string &out, Failure *fail)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    int line = 1;
    const bool bom = bytes.size() >= 2 &&
                     ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF));
    // Without a mark: a table begins with an ASCII character (a quote, a
    // comment, white space or a bare key), which UTF-16 writes beside a zero
    // byte and UTF-8 never does.
    const bool bare = !bom && bytes.size() >= 2 && (byte(0) == 0) != (byte(1) == 0);
    if (bom || bare) {
        // Without a mark, the position of the zero byte gives the order: 22 00 is a little-endian
        // quote, 00 22 a big-endian one.
        const bool le = bom ? byte(0) == 0xFF : byte(1) == 0;
        if (bytes.size() % 2 != 0) {
            *fail = {"UTF-16 text of odd length", 0};
            return false;
        }
        out.reserve(bytes.size() / 2);
        auto unit = [&](std::size_t i) -> char32_t {
            return le ? (byte(i) | (byte(i + 1) << 8)) : ((byte(i) << 8) | byte(i + 1));
        };
        for (std::size_t i = bom ? 2 : 0; i < bytes.size(); i += 2) {
            char32_t u = unit(i);
            if (u >= 0xD800 && u <= 0xDBFF) {
                // The second unit needs bytes i+2 and i+3. When the text ends first, the 0 used
                // instead fails the range test below, so a high surrogate at the very end is
                // rejected too.
                char32_t v = i + 3 < bytes.size() ? unit(i + 2) : 0;
                if (v < 0xDC00 || v > 0xDFFF) {
                    *fail = {"unpaired UTF-16 surrogate", line};
                    return false;
                }
                // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
                // Steps over the second half; the loop's own step covers the first.
                i += 2;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                *fail = {"unpaired UTF-16 surrogate", line};
                return false;
            }
            if (u == '\n')
                ++line;
            out.push_back(u);
        }
        return true;
    }
    std::size_t i = 0;
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        i = 3;
    // An upper bound, since each code point takes at least one byte.
    out.reserve(bytes.size() - i);
    while (i < bytes.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            if (b == '\n')
                ++line;
            out.push_back(b);
            ++i;
            continue;
        }
        // The lead byte tells how many continuation bytes follow. A stray continuation byte, or a
        // lead of F8 and above, gives -1 and fails below.
        int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        char32_t cp = extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // Checks that the last continuation byte lies inside the input before the loop reads any
        // of them.
        bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < bytes.size();
        for (int k = 1; ok && k <= extra; ++k) {
            unsigned char c = byte(i + k);
            ok = (c & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point allowed for each count of continuation bytes, so overlong forms are
        // refused: C0 80 decodes to 0, below 0x80.
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // The test of ok must stay first: it is false whenever extra is -1, which keeps that value
        // from indexing the array.
        if (!ok || cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *fail = {"invalid UTF-8", line};
            return false;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// A single-pass reader over decoded text. It keeps a reference to the text, which must outlive it,
// and pos_ and line_ move only forward, so one object serves one run.
class Parser {
public:
    explicit Parser(const std::u32string &text) : s_(text) {}

    // Reads entries until the text ends. Text holding only white space and comments succeeds with
    // no entries, and a repeated key keeps its last value. Entries read before a failure stay in
    // out, so the caller has to discard them.
    bool run(qd::StringTable &out, Failure *fail)
    {
        for (;;) {
            if (!skipSpace(fail))
                return false;
            // The end of the text is accepted only here, between entries.
            if (pos_ >= s_.size())
                return true;
            std::string key, value;
            if (!token(key, "a key", fail))
                return false;
            // A missing separator is reported on the line where its token ended.
            int ended = line_;
            if (!skipSpace(fail))
                return false;
            if (pos_ < s_.size() && s_[pos_] == ';') {
                ++pos_;
                // The short form without a value, key; maps the key to itself.
                out[key] = key;
                continue;
            }
            if (pos_ >= s_.size() || s_[pos_] != '=')
                return failAt(fail, "expected '=' or ';' after the key", ended);
            ++pos_;
            if (!skipSpace(fail) || !token(value, "a value", fail))
                return false;
            ended = line_;
            if (!skipSpace(fail))
                return false;
            if (pos_ >= s_.size() || s_[pos_] != ';')
                return failAt(fail, "expected ';' after the value", ended);
            ++pos_;
            out[key] = std::move(value);
        }
    }

private:
    bool failAt(Failure *fail, const char *message, int line = 0)
    {
        *fail = {message, line > 0 ? line : line_};
        return false;
    }

    char32_t peek(std::size_t ahead = 0) const
    {
        // Past the end this yields 0, which matches none of the characters callers compare it
        // with, so lookahead needs no bounds check of its own.
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : 0;
    }

    void advance()
    {
        // Keeps line_ in step with pos_. Code that moves pos_ directly must know that the
        // character passed is not a newline.
        if (s_[pos_] == '\n')
            ++line_;
        ++pos_;
    }

    bool skipSpace(Failure *fail)
    {
        while (pos_ < s_.size()) {
            char32_t c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0xFEFF) {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                // Stops before the newline so that the next round passes it through advance() and
                // counts it.
                while (pos_ < s_.size() && s_[pos_] != '\n')
                    ++pos_;
            } else if (c == '/' && peek(1) == '*') {
                const int start = line_;
                pos_ += 2;
                for (;;) {
                    if (pos_ >= s_.size()) {
                        *fail = {"unterminated comment", start};
                        return false;
                    }
                    if (s_[pos_] == '*' && peek(1) == '/') {
                        pos_ += 2;
                        break;
                    }
                    advance();
                }
            } else {
                break;
            }
        }
        return true;
    }

    static bool unquoted(char32_t c)
    {
        // The slash belongs to this set, so a//b is one bare token. A comment right after a bare
        // token therefore needs white space before it.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    static int hexValue(char32_t c)
    {
        if (c >= '0' && c <= '9')
            return static_cast<int>(c - '0');
        if (c >= 'a' && c <= 'f')
            return static_cast<int>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return static_cast<int>(c - 'A' + 10);
        return -1;
    }

    // Four hex digits after \u; -1 when they are not there.
    long hex4()
    {
        // Stops at the first character that is not a hex digit, with the digits before it already
        // consumed. Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value.
        long v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hexValue(peek());
            if (h < 0)
                return -1;
            v = v * 16 + h;
            ++pos_;
        }
        return v;
    }

    // Appends one quoted or bare token to out, which callers pass in empty. Quoted text may be
    // empty and may span lines; what names the expected item in messages.
    bool token(std::string &out, const char *what, Failure *fail)
    {
        if (pos_ >= s_.size()) {
            *fail = {std::string("expected ") + what + " before the end of the file", line_};
            return false;
        }
        if (s_[pos_] != '"') {
            if (!unquoted(s_[pos_])) {
                *fail = {std::string("expected ") + what + " in double quotes", line_};
                return false;
            }
            while (pos_ < s_.size() && unquoted(s_[pos_]))
                out.push_back(static_cast<char>(s_[pos_++]));
            return true;
        }
        // An unterminated string is reported where it opened, since by then line_ has reached the
        // end of the text.
        const int start = line_;
        ++pos_;
        for (;;) {
            if (pos_ >= s_.size()) {
                *fail = {"unterminated string", start};
                return false;
            }
            char32_t c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') {
                qd::detail::appendUtf8(out, c);
                advance();
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size()) {
                *fail = {"unterminated string", start};
                return false;
            }
            c = s_[pos_];
            if (c == 'u' || c == 'U') {
                ++pos_;
                long hi = hex4();
                if (hi < 0)
                    return failAt(fail, "\\u needs four hex digits");
                char32_t cp = static_cast<char32_t>(hi);
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    long lo = -1;
                    if (peek() == '\\' && (peek(1) == 'u' || peek(1) == 'U')) {
                        pos_ += 2;
                        lo = hex4();
                    }
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return failAt(fail, "unpaired surrogate in \\u escape");
                    cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                } else if (hi >= 0xDC00 && hi <= 0xDFFF) {
                    return failAt(fail, "unpaired surrogate in \\u escape");
                }
                qd::detail::appendUtf8(out, cp);
                continue;
            }
            if (c >= '0' && c <= '7') {
                char32_t v = 0;
                // Takes one to three octal digits, starting with the one already seen. The result
                // is a code point, not a raw byte: \351 is 3*64 + 5*8 + 1 = 233, written as the
                // UTF-8 form of U+00E9.
                for (int k = 0; k < 3 && peek() >= '0' && peek() <= '7'; ++k)
                    v = v * 8 + (s_[pos_++] - '0');
                qd::detail::appendUtf8(out, v);
                continue;
            }
            char32_t r;
            switch (c) {
            case 'n': r = '\n'; break;
            case 't': r = '\t'; break;
            case 'r': r = '\r'; break;
            case 'a': r = '\a'; break;
            case 'b': r = '\b'; break;
            case 'f': r = '\f'; break;
            case 'v': r = '\v'; break;
            default: r = c; break;  // \" \\ \' and any other character stand for themselves
            }
            qd::detail::appendUtf8(out, r);
            // Uses advance() because a backslash may stand before a real newline, which must still
            // be counted.
            advance();
        }
    }

    const std::u32string &s_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

bool looksLikePlist(std::string_view bytes)
{
    // The view is a local copy, so trimming it leaves the caller's bytes whole for the reader
    // chosen afterwards.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (bytes.substr(0, 6) == "bplist")
        return true;
    std::size_t i = bytes.find_first_not_of(" \t\r\n");
    // Empty or blank input is not a property list; it goes to the text reader and yields an empty
    // table.
    if (i == std::string_view::npos)
        return false;
    bytes.remove_prefix(i);
    return bytes.substr(0, 5) == "<?xml" || bytes.substr(0, 9) == "<!DOCTYPE" || bytes.substr(0, 6) == "<plist";
}

bool fromPlist(std::string_view bytes, qd::StringTable &out, Failure *fail)
{
    std::string why;
    // Owns the parsed tree until return; d and the entries below only borrow from it.
    qd::Ref<CFTypeRef> root(qd::parsePlist(bytes, &why));
    const QDDictionaryObj *d = qd::as<QDDictionaryObj>(root.get());
    if (!d) {
        *fail = {root ? "property list is not a dictionary" : why, 0};
        return false;
    }
    for (const auto &e : *d) {
        // One key or value of another type fails the whole table instead of being skipped.
        if (!qd::as<QDStringObj>(e.key) || !qd::as<QDStringObj>(e.value)) {
            *fail = {"property list holds a value that is not a string", 0};
            return false;
        }
        out[qd::toUtf8(static_cast<CFStringRef>(e.key))] = qd::toUtf8(static_cast<CFStringRef>(e.value));
    }
    return true;
}

}  // namespace

namespace qd {

bool parseStrings(std::string_view bytes, StringTable *out, std::string *error, int *line)
{
    StringTable table;
    Failure fail{"", 0};
    bool ok;
    if (looksLikePlist(bytes)) {
        ok = fromPlist(bytes, table, &fail);
    } else {
        std::u32string text;
        // The parser runs only if decoding succeeded, and text outlives the temporary parser that
        // refers to it.
        ok = decode(bytes, text, &fail) && Parser(text).run(table, &fail);
    }
    // Clearing happens on both outcomes, so after a failure the caller sees an empty table, not
    // its earlier contents. Each of the three output pointers may be null.
    if (out)
        out->clear();
    if (!ok) {
        if (error)
            *error = fail.message;
        if (line)
            *line = fail.line;
        return false;
    }
    if (out)
        *out = std::move(table);
    if (line)
        *line = 0;
    return true;
}

}  // namespace qd
