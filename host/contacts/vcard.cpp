#include "contacts/vcard.h"

#include "common/i18n.h"
#include "common/text.h"
#include "contacts/teluri.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <utility>

namespace qd::host {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : upper(c) - 'A' + 10; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool equalsUpper(std::string_view s, std::string_view upperText)
{
    if (s.size() != upperText.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (upper(s[i]) != upperText[i]) return false;
    return true;
}

bool containsUpper(std::string_view s, std::string_view upperText)
{
    for (size_t i = 0; i + upperText.size() <= s.size(); ++i)
        if (upper(s[i]) == upperText[0] && equalsUpper(s.substr(i, upperText.size()), upperText)) return true;
    return false;
}

std::string lowerCase(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = lower(c);
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A line as an error message quotes it: short, and safe for a terminal.
std::string quoted(std::string_view s)
{
    const size_t kShown = 40;
    if (s.size() <= kShown) return "\"" + terminalText(s) + "\"";
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    return "\"" + terminalText(s.substr(0, cut)) + "...\"";
}

// The physical lines of a text in memory or of a file read in blocks. A line
// ends at "\r\n", "\n", a lone "\r", or "\r\r\n".
class LineSource {
public:
    explicit LineSource(std::string_view text) : base_(text.data()), end_(text.size()), eof_(true) {}
    LineSource(int fd, size_t block) : fd_(fd), buffer_(std::max<size_t>(block, 1), '\0') { base_ = buffer_.data(); }
    ~LineSource()
    {
        if (fd_ >= 0) close(fd_);
    }
    LineSource(const LineSource &) = delete;
    LineSource &operator=(const LineSource &) = delete;

    // The next line, without its end; valid until the next call of peek.
    bool peek(std::string_view *line)
    {
        if (!peeked_ && !findLine()) return false;
        peeked_ = true;
        *line = std::string_view(base_ + begin_, lineEnd_ - begin_);
        return true;
    }
    void take()
    {
        begin_ = next_;
        peeked_ = false;
        ++taken_;
    }
    // The number of the line peek gives (1 for the first).
    int lineNumber() const { return taken_ + 1; }
    // The bytes at the start of the text (for its encoding), up to n.
    std::string_view head(size_t n)
    {
        while (end_ - begin_ < n && fill()) {
        }
        return std::string_view(base_ + begin_, std::min(n, end_ - begin_));
    }
    void skip(size_t n) { begin_ += n; }
    const std::string &readError() const { return readError_; }

private:
    bool findLine()
    {
        size_t i = begin_;
        for (;;) {
            const char *from = base_ + i, *to = base_ + end_;
            const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(to - from)));
            const char *cr = static_cast<const char *>(std::memchr(from, '\r', size_t((lf ? lf : to) - from)));
            const char *hit = cr ? cr : lf;
            if (hit && !(cr && size_t(to - cr) <= 2 && !eof_)) {  // "\r\n" may be split
                lineEnd_ = size_t(hit - base_);
                next_ = lineEnd_ + 1;
                // "\r\n", and "\r\r\n" as some exports write it, are one line end.
                if (cr && next_ < end_ && base_[next_] == '\n')
                    next_ += 1;
                else if (cr && next_ + 1 < end_ && base_[next_] == '\r' && base_[next_ + 1] == '\n')
                    next_ += 2;
                return true;
            }
            if (eof_) {
                if (begin_ == end_) return false;
                lineEnd_ = next_ = end_;
                return true;
            }
            size_t scanned = (hit ? size_t(hit - base_) : end_) - begin_;
            fill();
            i = begin_ + scanned;
        }
    }

    // Reads more of the file; false when nothing more came.
    bool fill()
    {
        if (eof_) return false;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
        base_ = buffer_.data();
        for (;;) {
            ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n > 0) {
                end_ += size_t(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) readError_ = std::strerror(errno);
            eof_ = true;
            return false;
        }
    }

    int fd_ = -1;
    std::string buffer_;
    const char *base_ = nullptr;
    size_t begin_ = 0, end_ = 0, lineEnd_ = 0, next_ = 0;
    bool eof_ = false, peeked_ = false;
    int taken_ = 0;
    std::string readError_;
};

struct Param {
    std::string name;   // upper case
    std::string value;  // quotes removed
};

enum class Kind {
    Begin,
    End,
    Version,
    Fn,
    N,
    Org,
    Tel,
    Other
};

Kind kindOf(std::string_view upperName)
{
    switch (upperName.size()) {
    case 1: return upperName == "N" ? Kind::N : Kind::Other;
    case 2: return upperName == "FN" ? Kind::Fn : Kind::Other;
    case 3:
        return upperName == "TEL"   ? Kind::Tel
               : upperName == "ORG" ? Kind::Org
               : upperName == "END" ? Kind::End
                                    : Kind::Other;
    case 5: return upperName == "BEGIN" ? Kind::Begin : Kind::Other;
    case 7: return upperName == "VERSION" ? Kind::Version : Kind::Other;
    default: return Kind::Other;
    }
}

struct Property {
    Kind kind = Kind::Other;
    std::string name;  // upper case, group removed
    std::vector<Param> params;
    std::string_view value;
    bool otherBase64 = false;  // a property not read whose value is base64

    const Param *param(const char *n) const
    {
        for (const Param &p : params)
            if (p.name == n) return &p;
        return nullptr;
    }
    bool hasParamValue(const char *n, const char *v) const
    {
        for (const Param &p : params)
            if (p.name == n && equalsUpper(p.value, v)) return true;
        return false;
    }
    bool quotedPrintable() const { return hasParamValue("ENCODING", "QUOTED-PRINTABLE"); }
    bool base64() const { return otherBase64 || hasParamValue("ENCODING", "BASE64") || hasParamValue("ENCODING", "B"); }
};

bool validName(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'Z') || c == '-' || c == '_')) return false;
    return true;
}

// The position of the colon that ends a property's name and parameters.
size_t valueColon(std::string_view line, bool *inQuotes)
{
    bool quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"')
            quotes = !quotes;
        else if (!quotes && line[i] == ':')
            return i;
    }
    *inQuotes = quotes;
    return std::string_view::npos;
}

// Splits "group.NAME;param;param:value" into its parts. A line that is a
// bare property name (an old export's "FN") is that property, empty. Only the
// properties the host reads have their parameters read; of the others only
// whether they are base64 is found.
// The parameters of a property's head, from the ";" at semicolon on: NAME=value,
// or vCard 2.1's bare ones (TEL;WORK;VOICE, ;QUOTED-PRINTABLE); quotes dropped.
void readParams(std::string_view head, size_t semicolon, std::vector<Param> *params)
{
    while (semicolon != std::string_view::npos) {
        size_t start = semicolon + 1;
        bool quotes = false;
        size_t end = start;
        while (end < head.size() && (quotes || head[end] != ';')) {
            if (head[end] == '"') quotes = !quotes;
            ++end;
        }
        semicolon = end < head.size() ? end : std::string_view::npos;
        std::string_view raw = head.substr(start, end - start);
        if (raw.empty()) continue;
        Param p;
        size_t eq = raw.find('=');
        if (eq == std::string_view::npos) {
            std::string_view v = trim(raw);
            p.name = (equalsUpper(v, "QUOTED-PRINTABLE") || equalsUpper(v, "BASE64") || equalsUpper(v, "8BIT") ||
                      equalsUpper(v, "7BIT"))
                         ? "ENCODING"
                         : "TYPE";
            for (char c : v)
                if (c != '"') p.value += c;
        } else {
            p.name.assign(trim(raw.substr(0, eq)));
            for (char &c : p.name)
                c = upper(c);
            for (char c : raw.substr(eq + 1))
                if (c != '"') p.value += c;
        }
        params->push_back(std::move(p));
    }
}

bool parseProperty(std::string_view line, Property *prop, std::string *why)
{
    bool inQuotes = false;
    size_t colon = valueColon(line, &inQuotes);
    std::string_view head = line.substr(0, colon);
    if (colon == std::string_view::npos) {
        size_t dot = line.rfind('.');
        bool bare = validName(line.substr(dot == std::string_view::npos ? 0 : dot + 1)) &&
                    (dot == std::string_view::npos || validName(line.substr(0, dot)));
        if (!bare) {
            // TRANSLATORS: %s is the line in quotes, perhaps cut ("...").
            *why = inQuotes ? format(_("unterminated quoted parameter in %s"), quoted(line).c_str())
                            // TRANSLATORS: %s is the line in quotes, perhaps cut ("..."); NAME:value shows the form
                            // of a vCard line.
                            : format(_("expected a property NAME:value, found %s"), quoted(line).c_str());
            return false;
        }
        head = line;
        prop->value = std::string_view();
    } else {
        prop->value = line.substr(colon + 1);
    }
    size_t semicolon = head.find(';');
    std::string_view name = head.substr(0, semicolon);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        if (!validName(name.substr(0, dot))) {
            // TRANSLATORS: %s is the line in quotes, perhaps cut ("...").
            *why = format(_("bad property group in %s"), quoted(line).c_str());
            return false;
        }
        name = name.substr(dot + 1);
    }
    if (!validName(name)) {
        // TRANSLATORS: %s is the line in quotes, perhaps cut ("...").
        *why = format(_("bad property name in %s"), quoted(line).c_str());
        return false;
    }
    prop->name.assign(name);
    for (char &c : prop->name)
        c = upper(c);
    prop->kind = kindOf(prop->name);
    prop->params.clear();
    prop->otherBase64 = false;
    if (prop->kind != Kind::Tel && prop->kind != Kind::Fn && prop->kind != Kind::N && prop->kind != Kind::Org) {
        std::string_view params = semicolon == std::string_view::npos ? std::string_view() : head.substr(semicolon);
        prop->otherBase64 = containsUpper(params, "BASE64") || containsUpper(params, "ENCODING=B");
        return true;
    }
    readParams(head, semicolon, &prop->params);
    return true;
}

// Undoes quoted-printable encoding (soft line breaks are already joined). An
// "=" not followed by two hex digits stays as it is; *bad counts them.
std::string decodeQuotedPrintable(std::string_view in, int *bad)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out += in[i];
        } else if (i + 2 < in.size() && isHex(in[i + 1]) && isHex(in[i + 2])) {
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
        } else if (i + 1 == in.size()) {
            // A soft line break at the very end of the value.
        } else {
            out += '=';
            ++*bad;
        }
    }
    return out;
}

bool decodeBase64(std::string_view in, std::string *out)
{
    out->clear();
    unsigned buffer = 0;
    int bits = 0, padding = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (isBlank(c)) {
            continue;
        } else {
            return false;
        }
        if (padding) return false;
        buffer = (buffer << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out += char((buffer >> bits) & 0xFF);
        }
    }
    return padding <= 2;
}

void substituteBadBytes(const void *context, UConverterToUnicodeArgs *args, const char *, int32_t,
                        UConverterCallbackReason reason, UErrorCode *status)
{
    if (reason > UCNV_IRREGULAR) return;
    *static_cast<bool *>(const_cast<void *>(context)) = true;
    *status = U_ZERO_ERROR;
    static const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

std::string nameFromN(const std::vector<std::string> &n)
{
    // N: family; given; additional; prefixes; suffixes
    static const int order[] = {3, 1, 2, 0, 4};
    std::string name;
    for (int k : order) {
        if (k >= int(n.size()) || n[k].empty()) continue;
        if (!name.empty()) name += ' ';
        name += n[k];
    }
    return name;
}

// Splits a structured value on unescaped ';' and undoes the text escapes.
std::vector<std::string> splitText(std::string_view v, bool structured)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            if (n == 'n' || n == 'N')
                parts.back() += ' ';
            else
                parts.back() += n;
        } else if (structured && c == ';') {
            parts.emplace_back();
        } else if (structured && c == ',') {
            parts.back() += ' ';
        } else {
            parts.back() += c;
        }
    }
    for (std::string &p : parts)
        p = std::string(trim(p));
    return parts;
}

// A line break a name's value holds once decoded ("\r\n", "\r" or "\n", from
// base64 or quoted-printable) becomes a space, as the "\n" escape does.
void lineBreaksAsSpaces(std::string *s)
{
    size_t to = 0;
    for (size_t i = 0; i < s->size(); ++i) {
        char c = (*s)[i];
        if (c == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n') ++i;
        (*s)[to++] = c == '\r' || c == '\n' ? ' ' : c;
    }
    s->resize(to);
}

// A text value with its escapes undone, trimmed.
std::string unescapeText(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += (n == 'n' || n == 'N') ? ' ' : n;
        } else {
            out += c;
        }
    }
    return std::string(trim(out));
}

// The escapes a TEL text value may hold: \; \, \\ and \n.
std::string unescapeTel(std::string_view v)
{
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[i + 1];
            if (n == ';' || n == ',' || n == '\\') {
                out += n;
                ++i;
                continue;
            }
            if (n == 'n' || n == 'N') {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += v[i];
    }
    return out;
}

// The scheme of a URI ("sip" in "sip:bob@example.com"), empty when none.
std::string uriScheme(std::string_view v)
{
    if (v.empty() || upper(v[0]) < 'A' || upper(v[0]) > 'Z') return "";
    for (size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == ':') return lowerCase(v.substr(0, i));
        if (!((upper(c) >= 'A' && upper(c) <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return "";
    }
    return "";
}

bool hasDigit(std::string_view v)
{
    for (char c : v)
        if (c >= '0' && c <= '9') return true;
    return false;
}

}  // namespace

bool readPhoneValue(std::string_view value, bool uri, std::string_view source, int line, PhoneEntry *phone,
                    std::string *skipped)
{
    skipped->clear();
    auto where = [&] { return std::string(source) + (line > 0 ? ":" + std::to_string(line) : ""); };
    std::string text(trim(uri ? std::string(value) : unescapeTel(value)));
    if (text.empty()) return false;
    phone->number = text;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        // C0 and DEL, and the C1 controls U+0080 to U+009F.
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (isControl(c) || c1) {
            char buf[12];
            if (c1)
                std::snprintf(buf, sizeof buf, "\\u{%02x}", static_cast<unsigned char>(text[i + 1]));
            else
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
            // TRANSLATORS: %s is the character's code, e.g. \x07 or \u{85}.
            phone->problem = where() + ": " + format(_("the number holds the control character %s"), buf);
            return true;
        }
    }
    if (!validUtf8(text)) {
        phone->number = toValidUtf8(text);
        phone->problem = where() + ": " + _("the number is not UTF-8 text");
        return true;
    }
    std::string scheme = uriScheme(text);
    if (scheme == "tel") {
        TelNumber tel;
        std::string why;
        if (!parseTelUri(text, &tel, &why)) {
            phone->problem = where() + ": " + why;
            return true;
        }
        phone->number = tel.number;
        phone->notes = tel.notes;
        return true;
    }
    if (uri && (!scheme.empty() || !hasDigit(text))) {
        *skipped = where() + ": " +
                   (scheme.empty()
                        // TRANSLATORS: %1$s is the vCard property "TEL", %2$s its value in quotes.
                        ? format(_("%s %s is not a phone number; left out"), "TEL", quoted(text).c_str())
                        // TRANSLATORS: %1$s is the vCard property "TEL", %2$s its value in quotes, %3$s the scheme
                        // of the address it is (e.g. "sip:").
                        : format(_("%s %s is not a phone number but a %s address; left out"), "TEL",
                                 quoted(text).c_str(), (scheme + ":").c_str()));
        return false;
    }
    return true;
}

struct VCardReader::State {
    State(std::string_view text, std::string file) : lines(text), fileName(std::move(file)) {}
    State(int fd, size_t block, std::string file) : lines(fd, block), fileName(std::move(file)) {}
    ~State()
    {
        for (auto &[name, converter] : converters)
            if (converter) ucnv_close(converter);
    }

    bool fail(int line, const std::string &why)
    {
        error = where(line) + ": " + why;
        failed = true;
        return false;
    }
    std::string where(int line) const { return lineNumbers ? fileName + ":" + std::to_string(line) : fileName; }

    // The contact being read, with what names it.
    struct Card {
        ContactRecord contact;
        std::string fn, fromN, org;
        bool haveN = false, haveOrg = false;
    };

    bool start();
    void unfold(std::string *logical);
    // The next property into `property`, its line's number in *lineNo; false
    // at the end of the text, or when the line is bad (failed set).
    bool nextProperty(int *lineNo);
    // The contact of a card at its END:VCARD.
    void finish(Card &card, ContactRecord *out);
    // A property of the card besides BEGIN, END and VERSION: the first FN, N
    // and ORG, and every TEL; false when it makes the file bad.
    bool take(Card &card, int lineNo);
    // The card's first FN, N or ORG (value decoded).
    void takeName(Card &card, int lineNo, std::string value);
    // One of the card's numbers (value decoded).
    void takeTel(Card &card, int lineNo, const std::string &value);
    // The value of a property the host uses, as UTF-8 text. False on a charset
    // that cannot be read (the reason in *why); damage that can be mended
    // (bytes that are not text, bad escapes) in *damage.
    bool decode(const Property &prop, std::string *out, std::string *damage, std::string *why);
    UConverter *converter(const std::string &charset);

    LineSource lines;
    std::string fileName;
    std::string error;
    bool started = false, failed = false, lineNumbers = true;
    std::map<std::string, UConverter *> converters;
    bool replacedByConverter = false;
    std::string logical;
    Property property;  // the one in hand, kept to keep its storage
    std::function<void(PhoneEntry &&)> phoneSink;
    std::size_t warningsLeftOut = 0;  // of the contact being read

    void keep(ContactRecord &contact, PhoneEntry &&phone)
    {
        if (phoneSink)
            phoneSink(std::move(phone));
        else
            contact.phones.push_back(std::move(phone));
    }
    void warn(ContactRecord &contact, std::string &&warning)
    {
        if (contact.warnings.size() < kWarningsKept)
            contact.warnings.push_back(std::move(warning));
        else
            ++warningsLeftOut;
    }
};

bool VCardReader::State::start()
{
    started = true;
    std::string_view head = lines.head(3);
    if (head.size() >= 2 && ((head[0] == '\xFF' && head[1] == '\xFE') || (head[0] == '\xFE' && head[1] == '\xFF') ||
                             (head[0] == '\0') != (head[1] == '\0')))
        // TRANSLATORS: %1$s and %2$s are character encodings, "UTF-16" and "UTF-8".
        return fail(1, format(_("the file is %s text; save it as %s"), "UTF-16", "UTF-8"));
    if (head == "\xEF\xBB\xBF") lines.skip(3);
    return true;
}

void VCardReader::State::unfold(std::string *line)
{
    // Quoted-printable soft line breaks (RFC 2045): an "=" at the end of a
    // line joins the next line as it is. Otherwise a line that begins with a
    // space or tab continues the one before, without that first character.
    bool inQuotes = false;
    size_t colon = valueColon(*line, &inQuotes);
    bool qp = colon != std::string::npos && containsUpper(std::string_view(*line).substr(0, colon), "QUOTED-PRINTABLE");
    std::string_view next;
    while (lines.peek(&next)) {
        if (qp && !line->empty() && line->back() == '=' && !equalsUpper(trim(next), "END:VCARD")) {
            line->pop_back();
            line->append(next);
        } else if (!next.empty() && isBlank(next[0])) {
            line->append(next.substr(1));
            if (colon == std::string::npos) {
                colon = valueColon(*line, &inQuotes);
                qp = colon != std::string::npos &&
                     containsUpper(std::string_view(*line).substr(0, colon), "QUOTED-PRINTABLE");
            }
        } else {
            break;
        }
        lines.take();
    }
}

UConverter *VCardReader::State::converter(const std::string &charset)
{
    auto found = converters.find(charset);
    if (found != converters.end()) return found->second;
    UErrorCode status = U_ZERO_ERROR;
    UConverter *c = ucnv_open(charset.c_str(), &status);
    if (U_FAILURE(status)) {
        c = nullptr;
    } else {
        ucnv_setToUCallBack(c, substituteBadBytes, &replacedByConverter, nullptr, nullptr, &status);
    }
    converters[charset] = c;
    return c;
}

bool VCardReader::State::decode(const Property &prop, std::string *out, std::string *damage, std::string *why)
{
    damage->clear();
    std::string bytes;
    if (prop.base64()) {
        if (!decodeBase64(prop.value, &bytes)) {
            *damage = _("the base64 value is not valid and is left out");
            bytes.clear();
        }
    } else if (prop.quotedPrintable()) {
        int bad = 0;
        bytes = decodeQuotedPrintable(prop.value, &bad);
        if (bad) *damage = _("an \"=\" that begins no quoted-printable escape is kept as it is");
    } else {
        bytes.assign(prop.value);
    }
    const Param *cs = prop.param("CHARSET");
    if (cs && !equalsUpper(cs->value, "UTF-8") && !equalsUpper(cs->value, "UTF8")) {
        UConverter *c = converter(cs->value);
        if (!c) {
            // TRANSLATORS: %1$s is the vCard parameter "CHARSET", %2$s its value.
            *why = format(_("unsupported %s \"%s\""), "CHARSET", terminalText(cs->value).c_str());
            return false;
        }
        replacedByConverter = false;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(c);
        icu::UnicodeString text(bytes.data(), int32_t(bytes.size()), c, status);
        out->clear();
        text.toUTF8String(*out);
        if (U_FAILURE(status) || replacedByConverter)
            // TRANSLATORS: %s is a character encoding, e.g. "ISO-8859-1" or "UTF-8".
            *damage = format(_("bytes that are not %s text were replaced"), terminalText(cs->value).c_str());
        return true;
    }
    if (!validUtf8(bytes)) {
        if (prop.kind == Kind::Tel) {
            *out = std::move(bytes);  // the number's check says it cannot be dialled
            return true;
        }
        *out = toValidUtf8(bytes);
        *damage = format(_("bytes that are not %s text were replaced"), "UTF-8");
        return true;
    }
    *out = std::move(bytes);
    return true;
}

VCardReader::VCardReader(std::string_view text, std::string fileName, bool lineNumbers)
    : state_(std::make_unique<State>(text, std::move(fileName)))
{
    state_->lineNumbers = lineNumbers;
}

VCardReader::VCardReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

VCardReader::~VCardReader() = default;

std::unique_ptr<VCardReader> VCardReader::open(const std::string &path, std::string *error, std::size_t blockSize)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // TRANSLATORS: %1$s is a file, %2$s why it cannot be read.
        *error = format(_("%s: cannot read: %s"), path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return fromDescriptor(fd, path, blockSize);
}

std::unique_ptr<VCardReader> VCardReader::fromDescriptor(int fd, std::string fileName, std::size_t blockSize)
{
    return std::unique_ptr<VCardReader>(new VCardReader(std::make_unique<State>(fd, blockSize, std::move(fileName))));
}

const std::string &VCardReader::error() const { return state_->error; }

void VCardReader::setPhoneSink(std::function<void(PhoneEntry &&)> sink) { state_->phoneSink = std::move(sink); }

bool VCardReader::State::nextProperty(int *lineNo)
{
    std::string_view line;
    while (lines.peek(&line)) {
        *lineNo = lines.lineNumber();
        if (trim(line).empty()) {
            lines.take();
            continue;
        }
        // TRANSLATORS: %s is the line in quotes, perhaps cut ("...").
        if (isBlank(line[0]))
            return fail(*lineNo, format(_("a folded line continues nothing: %s"), quoted(line).c_str()));
        logical.assign(line);
        lines.take();
        unfold(&logical);
        std::string why;
        if (!parseProperty(logical, &property, &why)) return fail(*lineNo, why);
        // vCard 2.1 base64 data runs on unfolded lines up to a blank line.
        if (property.base64()) {
            std::string_view more;
            while (lines.peek(&more) && !trim(more).empty() && more.find(':') == std::string_view::npos)
                lines.take();
        }
        return true;
    }
    return false;
}

void VCardReader::State::finish(Card &card, ContactRecord *out)
{
    if (warningsLeftOut)
        card.contact.warnings.push_back(
            where(card.contact.line) + ": " +
            // TRANSLATORS: after the warnings shown of one contact: how many more it had (%zu).
            format(ngettext("and %zu more warnings on this contact, left out",
                            "and %zu more warnings on this contact, left out", warningsLeftOut),
                   warningsLeftOut));
    *out = std::move(card.contact);
    if (!card.fn.empty()) out->name = std::move(card.fn);
    if (out->name.empty() && card.haveN) out->name = nameFromN(splitText(card.fromN, true));
    if (out->name.empty() && card.haveOrg) out->name = splitText(card.org, true)[0];
    // TRANSLATORS: the name shown for a contact that has none.
    if (out->name.empty()) out->name = _("(no name)");
}

bool VCardReader::State::take(Card &card, int lineNo)
{
    const Property &prop = property;
    const Kind kind = prop.kind;
    const bool isTel = kind == Kind::Tel;
    // The first FN, N and ORG name the contact; the others are not read.
    if (!isTel && !(kind == Kind::Fn && card.fn.empty()) && !(kind == Kind::N && !card.haveN) &&
        !(kind == Kind::Org && !card.haveOrg))
        return true;
    std::string value, damage, why;
    if (!decode(prop, &value, &damage, &why)) {
        if (!isTel) return fail(lineNo, why);
        if (trim(prop.value).empty()) return true;  // an empty TEL is no number, whatever its charset
        PhoneEntry phone;
        phone.number = std::string(trim(prop.value));
        phone.line = lineNo;
        phone.problem = where(lineNo) + ": " + why;
        classifyPhone(&phone);
        keep(card.contact, std::move(phone));
        return true;
    }
    if (!damage.empty()) warn(card.contact, where(lineNo) + ": " + prop.name + ": " + damage);
    if (isTel)
        takeTel(card, lineNo, value);
    else
        takeName(card, lineNo, std::move(value));
    return true;
}

void VCardReader::State::takeName(Card &card, int lineNo, std::string value)
{
    if (value.find('\0') != std::string::npos) {
        for (size_t at; (at = value.find('\0')) != std::string::npos;)
            value.replace(at, 1, "\xEF\xBF\xBD");
        warn(card.contact, where(lineNo) + ": " + property.name + ": " + _("a NUL character was replaced"));
    }
    lineBreaksAsSpaces(&value);
    // N and ORG name a contact without FN only: split at the end.
    if (property.kind == Kind::Fn) {
        card.fn = unescapeText(value);
    } else if (property.kind == Kind::N) {
        card.fromN = std::move(value);
        card.haveN = true;
    } else {
        card.org = std::move(value);
        card.haveOrg = true;
    }
}

void VCardReader::State::takeTel(Card &card, int lineNo, const std::string &value)
{
    const Property &prop = property;
    PhoneEntry phone;
    phone.line = lineNo;
    for (const Param &p : prop.params) {
        if (p.name != "TYPE") continue;
        size_t start = 0;
        while (start <= p.value.size()) {
            size_t comma = p.value.find(',', start);
            std::string_view t =
                trim(std::string_view(p.value).substr(start,
                                                      comma == std::string::npos ? std::string::npos : comma - start));
            if (!t.empty()) phone.types.push_back(lowerCase(t));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    if (const Param *pref = prop.param("PREF")) {
        int n = std::atoi(pref->value.c_str());
        phone.preference = n >= 1 && n <= 100 ? n : 0;
    }
    classifyPhone(&phone);
    std::string skipped;
    if (readPhoneValue(value, prop.hasParamValue("VALUE", "URI"), fileName, lineNumbers ? lineNo : 0, &phone, &skipped))
        keep(card.contact, std::move(phone));
    else if (!skipped.empty())
        warn(card.contact, std::move(skipped));
}

bool VCardReader::next(ContactRecord *out)
{
    State &s = *state_;
    if (s.failed) return false;
    if (!s.started && !s.start()) return false;
    bool inCard = false;
    State::Card card;
    int lineNo = s.lines.lineNumber();
    while (s.nextProperty(&lineNo)) {
        const Property &prop = s.property;
        const std::string_view what = trim(prop.value);
        if (prop.kind == Kind::Begin) {
            if (!equalsUpper(what, "VCARD"))
                // TRANSLATORS: %s is the line, e.g. "BEGIN:VCALENDAR".
                return s.fail(lineNo, format(_("%s is not a vCard"), ("BEGIN:" + terminalText(what)).c_str()));
            if (inCard)
                // TRANSLATORS: %1$s and %3$s are the lines that begin and end a vCard, "BEGIN:VCARD" and
                // "END:VCARD"; %2$d a line's number.
                return s.fail(lineNo, format(_("%s inside the vCard begun at line %d (missing %s?)"), "BEGIN:VCARD",
                                             card.contact.line, "END:VCARD"));
            inCard = true;
            card = State::Card{};
            card.contact.line = lineNo;
            s.warningsLeftOut = 0;
        } else if (!inCard) {
            // TRANSLATORS: %1$s is a property's name (e.g. "TEL"); %2$s and %3$s are the lines that begin and end a
            // vCard, "BEGIN:VCARD" and "END:VCARD".
            return s.fail(lineNo,
                          format(_("%s outside a %s ... %s block"), prop.name.c_str(), "BEGIN:VCARD", "END:VCARD"));
        } else if (prop.kind == Kind::End) {
            if (!equalsUpper(what, "VCARD"))
                // TRANSLATORS: %s is the line, e.g. "END:VCALENDAR".
                return s.fail(lineNo, format(_("%s does not end a vCard"), ("END:" + terminalText(what)).c_str()));
            s.finish(card, out);
            return true;
        } else if (prop.kind == Kind::Version) {
            if (what != "2.1" && what != "3.0" && what != "4.0")
                // TRANSLATORS: %s is the version in quotes, e.g. "5.0".
                return s.fail(lineNo, format(_("unsupported vCard version %s"), quoted(what).c_str()));
        } else if (!s.take(card, lineNo)) {
            return false;
        }
    }
    if (s.failed) return false;
    // TRANSLATORS: %s is why the file could not be read.
    if (!s.lines.readError().empty()) return s.fail(lineNo, format(_("cannot read: %s"), s.lines.readError().c_str()));
    if (inCard)
        // TRANSLATORS: %1$d is a line's number, %2$s the line that ends a vCard, "END:VCARD".
        return s.fail(lineNo, format(_("the file ends inside the vCard begun at line %d (no %s)"), card.contact.line,
                                     "END:VCARD"));
    return false;
}

bool parseVCards(std::string_view text, const std::string &fileName, std::vector<ContactRecord> *out,
                 std::string *error)
{
    out->clear();
    VCardReader reader(text, fileName);
    ContactRecord c;
    while (reader.next(&c))
        out->push_back(std::move(c));
    if (!reader.error().empty()) {
        *error = reader.error();
        return false;
    }
    return true;
}

bool readVCardFile(const std::string &path, std::vector<ContactRecord> *out, std::string *error)
{
    out->clear();
    std::unique_ptr<VCardReader> reader = VCardReader::open(path, error);
    if (!reader) return false;
    ContactRecord c;
    while (reader->next(&c))
        out->push_back(std::move(c));
    if (!reader->error().empty()) {
        *error = reader->error();
        return false;
    }
    if (out->empty()) {
        // TRANSLATORS: %s is a file.
        *error = format(_("%s: no vCard in this file"), path.c_str());
        return false;
    }
    return true;
}

}  // namespace qd::host
