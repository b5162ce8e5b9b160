// The dial string rewrite with random settings, country table and text,
// against a reference model of its rules.
//
// Input: five settings (numberPrefix, phoneCode, phoneIDD, phoneNDD,
// countryISO), each a length byte (taken modulo 7) and that many bytes; then
// the number text, up to a NUL byte or the end, cut to 63 bytes. Behind the
// NUL: the national number length (a byte modulo 16) and up to four calling
// codes of the country table, each two bytes of code (modulo 1000), a length
// byte (modulo 4) and that many bytes of trunk prefix, and a flags byte. The
// number buffer holds the text, its NUL and stale bytes behind it, as after a
// conversion into an unprepared buffer.
//
// Checked: no access outside the buffers (ASan); the result, the dial string
// and the lines written (the words of letters left out among them) are those
// of the model below, which states the rules
// over tokens of the text with std::string, independently of the rewrite's
// fixed buffers and positions; and, whatever the model says, a result is
// NUL-terminated within 63 characters, made only of digits, "*", "#" and the
// settings' characters, begins with numberPrefix, and leaves the settings
// alone; a refusal leaves an empty buffer.
#include "fuzz_support.h"
#include "plugin/Quilldial.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzzsupport::Input;

void fillSetting(char *setting, Input &in)
{
    std::memset(setting, 0, 7);
    std::size_t len = in.byte() % 7;
    for (std::size_t i = 0; i < len; ++i)
        setting[i] = static_cast<char>(in.byte());
}

std::string setting(const char *s) { return std::string(s, strnlen(s, 6)); }

// The reference model.

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool startsWith(const std::string &s, std::size_t at, const std::string &p)
{
    return at <= s.size() && s.compare(at, p.size(), p) == 0;
}

const std::vector<std::string> markerWords = {"x",        "xt",        "xtn",     "ext",    "extn",       "extension",
                                              "extensio", "extensao",  "anexo",   "int",    "interno",    "ramal",
                                              "poste",    "durchwahl", "toestel", "ankn",   "anknytning", "lokal",
                                              "wew",      "wewn",      "linka",   "dahili", "dob",        "nei xian",
                                              "fen ji",   "naeseon"};

enum class Kind {
    Digits,
    Word,
    Blank,
    Other
};
struct Token {
    Kind kind;
    std::string text;
    std::size_t at;
};

std::vector<Token> tokens(const std::string &s)
{
    std::vector<Token> out;
    for (std::size_t i = 0; i < s.size();) {
        Kind k = digit(s[i]) ? Kind::Digits : letter(s[i]) ? Kind::Word : blank(s[i]) ? Kind::Blank : Kind::Other;
        std::size_t j = i + 1;
        if (k != Kind::Other)
            while (j < s.size() && (digit(s[j])    ? Kind::Digits
                                    : letter(s[j]) ? Kind::Word
                                    : blank(s[j])  ? Kind::Blank
                                                   : Kind::Other) == k)
                ++j;
        out.push_back({k, s.substr(i, j - i), i});
        i = j;
    }
    return out;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The number of tokens from t that make one marker word, or 0.
std::size_t markerTokens(const std::vector<Token> &ts, std::size_t t)
{
    if (ts[t].kind != Kind::Word) return 0;
    std::string one = lower(ts[t].text);
    for (const std::string &w : markerWords)
        if (w == one) return 1;
    if (t + 2 < ts.size() && ts[t + 1].kind == Kind::Blank && ts[t + 2].kind == Kind::Word) {
        std::string two = one + " " + lower(ts[t + 2].text);
        for (const std::string &w : markerWords)
            if (w == two) return 3;
    }
    return 0;
}

bool separatorToken(const Token &t)
{
    return t.kind == Kind::Blank || (t.kind == Kind::Other && (t.text == "." || t.text == ":" || t.text == "," ||
                                                               t.text == "-" || t.text == "="));
}

struct Outcome {
    int result = 0;
    std::string dial;
    std::string lines;
};

Outcome refused(std::string lines) { return {1, "", lines + "Phone number is too long to dial\n"}; }

Outcome model(const std::string &text, const std::string &idd, const std::string &code, const std::string &ndd,
              const std::string &prefix, unsigned nationalLength)
{
    std::string lines;  // those written, in order
    std::vector<Token> ts = tokens(text);

    std::size_t first = text.find_first_not_of(" \t");
    bool service = first != std::string::npos && (text[first] == '*' || text[first] == '#');
    // The "+" may stand behind a note of letters before the number.
    std::size_t start = text.find_first_not_of(" \t(.:-/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    bool plus = start != std::string::npos && text[start] == '+';

    // The first marker once a digit has been seen: "," ";" "#" (not in a
    // service code), or a marker word followed by digits or by nothing.
    std::size_t cut = text.size(), markerEnd = text.size();
    bool seenDigit = false;
    for (std::size_t t = 0; t < ts.size() && cut == text.size(); ++t) {
        const Token &tok = ts[t];
        if (tok.kind == Kind::Digits) {
            seenDigit = true;
            continue;
        }
        if (!seenDigit) continue;
        if (tok.kind == Kind::Other && (tok.text == "," || tok.text == ";" || (tok.text == "#" && !service))) {
            cut = tok.at;
            markerEnd = tok.at + 1;
        } else if (std::size_t m = markerTokens(ts, t)) {
            std::size_t after = t + m;
            while (after < ts.size() && separatorToken(ts[after]))
                ++after;
            if (after == ts.size() || ts[after].kind == Kind::Digits) {
                cut = tok.at;
                markerEnd = ts[t + m - 1].at + ts[t + m - 1].text.size();
            }
        }
    }
    std::string extension;  // its line, written once the number part is filtered
    if (cut < text.size()) {
        // Its digits: behind separators and further marker words, digit runs
        // joined by single spaces or hyphens.
        std::vector<Token> rest = tokens(text.substr(markerEnd));
        std::size_t t = 0;
        for (;;) {
            while (t < rest.size() && separatorToken(rest[t]))
                ++t;
            std::size_t m = t < rest.size() ? markerTokens(rest, t) : 0;
            if (m == 0) break;
            t += m;
        }
        std::string ext;
        while (t < rest.size() && rest[t].kind == Kind::Digits) {
            ext += rest[t].text;
            if (t + 2 < rest.size() && rest[t + 2].kind == Kind::Digits &&
                (rest[t + 1].text == " " || rest[t + 1].text == "\t" || rest[t + 1].text == "-"))
                t += 2;
            else
                break;
        }
        if (!ext.empty()) extension = "Phone number extension " + ext.substr(0, 63) + " is not dialled\n";
    }
    std::string part = text.substr(0, cut);

    // The first "(0)" and the first bracketed group of digits.
    std::size_t zero = part.find("(0)");
    std::size_t group = std::string::npos, groupLength = 0;
    if (!service)
        for (std::size_t i = part.find('('); i != std::string::npos; i = part.find('(', i + 1)) {
            std::size_t j = i + 1;
            while (j < part.size() && digit(part[j]))
                ++j;
            if (j > i + 1 && j < part.size() && part[j] == ')') {
                group = i;
                groupLength = j - i - 1;
                break;
            }
        }

    // The filtered text, and where the two landed in it. A word is keypad
    // letters once a digit was seen, outside a service code, when it is in
    // capitals or joined by "-", "." or nothing to digits or to a keypad word;
    // every other word is not dialled, and said.
    std::string d;
    long zeroAt = -1, groupAt = -1;
    bool any = false, lastWordKeypad = false;
    std::vector<std::string> leftOut;
    std::vector<Token> pts = tokens(part);
    for (std::size_t t = 0; t < pts.size(); ++t) {
        const Token &tok = pts[t];
        bool keypad = false;
        if (tok.kind == Kind::Word) {
            bool capitals = tok.text.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
            std::size_t before = t;
            if (before > 0 && pts[before - 1].kind == Kind::Other &&
                (pts[before - 1].text == "-" || pts[before - 1].text == "."))
                --before;
            bool joined = before > 0 && (pts[before - 1].kind == Kind::Digits ||
                                         (pts[before - 1].kind == Kind::Word && before < t && lastWordKeypad));
            keypad = !service && any && (capitals || joined);
            if (!keypad) leftOut.push_back(tok.text);
            lastWordKeypad = keypad;
        }
        for (std::size_t k = 0; k < tok.text.size(); ++k) {
            std::size_t at = tok.at + k;
            char c = tok.text[k];
            if (at == group) groupAt = (long)d.size();
            if (c == '+' && at == start && plus) {
                d += idd;
            } else if (tok.kind == Kind::Digits) {
                if (zero != std::string::npos && at == zero + 1) zeroAt = (long)d.size();
                d += c;
                any = true;
            } else if (service && (c == '*' || c == '#')) {
                d += c;
            } else if (keypad) {
                d += "22233344455566677778889999"[lower(std::string(1, c))[0] - 'a'];
            }
            // Refused while filtering: before the extension's line.
            if (d.size() > 63) return refused("");
        }
    }
    // The words of the extension's text other than its markers are not
    // dialled either.
    std::vector<Token> rest = tokens(text.substr(cut));
    for (std::size_t t = 0; t < rest.size(); ++t) {
        if (rest[t].kind != Kind::Word) continue;
        if (std::size_t m = markerTokens(rest, t))
            t += m - 1;
        else
            leftOut.push_back(rest[t].text);
    }
    lines = extension;
    if (!leftOut.empty()) {
        lines += "Phone number letters ";
        for (std::size_t i = 0; i < leftOut.size(); ++i)
            lines += (i ? ", " : "") + leftOut[i];
        lines += " are not dialled\n";
    }
    if (plus && !any) {
        d.clear();
        plus = false;
    }

    if (service) {
    } else if (startsWith(d, 0, idd)) {
        lines += "Phone number has IDD prefix.\n";
        bool local = !code.empty() ? startsWith(d, idd.size(), code) : idd.empty();
        if (local) {
            lines += "Phone number has IDD prefix but is local call\n";
            d = d.substr(std::min(d.size(), idd.size() + code.size()));
            if (!startsWith(d, 0, ndd)) {
                lines += "Adding NDD prefix to phone number\n";
                if (ndd.size() + d.size() > 63) return refused(lines);
                d = ndd + d;
            }
        } else if (!idd.empty() || plus) {
            // The calling code: the shortest of 1 to 3 digits the table knows.
            std::size_t codeLength = 0;
            const CallingCodeEntry *entry = nullptr;
            for (std::size_t l = 1; l <= 3 && idd.size() + l <= d.size() && d[idd.size()] != '0'; ++l) {
                std::string digits = d.substr(idd.size(), l);
                if (!digit(digits.back())) break;
                const CallingCodeEntry &e = callingCodes[std::stoi(digits)];
                if (e.flags & callingCodeKnown) {
                    codeLength = l;
                    entry = setting(e.ndd).empty() ? nullptr : &e;
                    break;
                }
            }
            std::size_t at = idd.size() + codeLength;
            std::string trunk = entry ? setting(entry->ndd) : "";
            bool dropped = false;
            if (entry && groupAt == (long)at && groupLength == trunk.size() && startsWith(d, at, trunk)) {
                d.erase(at, trunk.size());
                dropped = true;
            } else if (zeroAt >= (long)idd.size()) {
                d.erase((std::size_t)zeroAt, 1);
            }
            if (entry && !dropped && (entry->flags & callingCodeBareNDD) && startsWith(d, at, trunk))
                d.erase(at, trunk.size());
        }
    } else if (nationalLength > 0 && !ndd.empty() && d.size() == nationalLength && !startsWith(d, 0, ndd)) {
        lines += "Adding NDD prefix to phone number\n";
        if (ndd.size() + d.size() > 63) return refused(lines);
        d = ndd + d;
    }
    if (!prefix.empty()) {
        if (prefix.size() + d.size() > 63) return refused(lines);
        d = prefix + d;
    }
    return {0, d, lines};
}

bool fromSettings(char c, const char *const *settings)
{
    for (int i = 0; i < 3; ++i)
        if (std::memchr(settings[i], c, strnlen(settings[i], 6)))
            return true;
    return false;
}

}  // namespace

// The rewrite's lines go into this buffer (standard output is a memory
// stream), read back and emptied after each run.
char lineBuffer[4096];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::FILE *lines = fmemopen(lineBuffer, sizeof lineBuffer, "w");
    if (!lines) std::abort();
    stdout = lines;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    fillSetting(numberPrefix, in);
    fillSetting(phoneCode, in);
    fillSetting(phoneIDD, in);
    fillSetting(phoneNDD, in);
    fillSetting(countryISO, in);

    const std::uint8_t *nul = static_cast<const std::uint8_t *>(std::memchr(in.p, 0, in.n));
    std::size_t textLength = nul ? (std::size_t)(nul - in.p) : in.n;
    std::string text(reinterpret_cast<const char *>(in.p), textLength < 63 ? textLength : 63);
    Input extra{nul ? nul + 1 : in.p + in.n, nul ? in.n - textLength - 1 : 0};
    nationalNumberLength = extra.byte() % 16;
    std::memset(callingCodes, 0, sizeof(callingCodes));
    for (int i = 0; i < 4 && extra.n > 0; ++i) {
        unsigned code = (unsigned)(extra.byte() << 8 | extra.byte()) % 1000;
        CallingCodeEntry &e = callingCodes[code];
        std::memset(e.ndd, 0, sizeof e.ndd);
        std::size_t len = extra.byte() % 4;
        for (std::size_t k = 0; k < len; ++k)
            e.ndd[k] = static_cast<char>(extra.byte());
        e.flags = callingCodeKnown | (extra.byte() & callingCodeBareNDD);
    }

    char saved[5][7];
    const char *settings[5] = {numberPrefix, phoneCode, phoneIDD, phoneNDD, countryISO};
    for (int i = 0; i < 5; ++i)
        std::memcpy(saved[i], settings[i], 7);

    // The text as the rewrite reads it: up to its first NUL.
    text = text.substr(0, strnlen(text.c_str(), text.size()));
    Outcome expected = model(text, setting(phoneIDD), setting(phoneCode), setting(phoneNDD), setting(numberPrefix),
                             nationalNumberLength);

    // Exactly 64 bytes on the heap, so that ASan sees the slightest overrun.
    char *number = static_cast<char *>(std::malloc(64));
    std::memset(number, 0xA5, 64);
    std::memcpy(number, text.data(), text.size());
    number[text.size()] = '\0';

    std::rewind(stdout);
    int refused = buildDialString(number);
    std::fflush(stdout);
    std::string lines(lineBuffer, (std::size_t)std::ftell(stdout));

    if (refused != 0 && refused != 1)
        std::abort();
    if (refused) {
        if (number[0] != '\0')
            std::abort();
    } else {
        std::size_t out = strnlen(number, 64);
        if (out > 63)
            std::abort();
        const char *sources[3] = {phoneIDD, phoneNDD, numberPrefix};
        for (std::size_t i = 0; i < out; ++i) {
            char c = number[i];
            if (!(c >= '0' && c <= '9') && c != '*' && c != '#' && !fromSettings(c, sources)) std::abort();
        }
        std::size_t prefix = strnlen(numberPrefix, 6);
        if (std::strncmp(number, numberPrefix, prefix) != 0)
            std::abort();
    }
    if (refused != expected.result || std::string(number, strnlen(number, 64)) != expected.dial ||
        lines != expected.lines) {
        std::fprintf(stderr, "model: result %d dial \"%s\" lines \"%s\"\nrewrite: result %d dial \"%s\" lines \"%s\"\n",
                     expected.result, expected.dial.c_str(), expected.lines.c_str(), refused,
                     std::string(number, strnlen(number, 64)).c_str(), lines.c_str());
        std::abort();
    }
    for (int i = 0; i < 5; ++i)
        if (std::memcmp(saved[i], settings[i], 7) != 0)
            std::abort();
    std::free(number);
    return 0;
}
