/*
 * Turns the bytes of a vCard file into ContactRecords, stopping at the first malformed line with
 * its file name and line number. parseVCards cuts the text into physical lines, joins those that
 * belong to one property and hands the result to parseProperty, which separates name, parameters
 * and value. Only the properties that give a name or a phone go on through decodeValue, which
 * yields UTF-8, and then splitText, which must come second because the charset has to be settled
 * before the text is cut up. A Card gathers the results between BEGIN and END, where the name is
 * chosen and the record is appended. readVCardFile wraps this for a path.
 */
#include "vcard.h"

#include "teluri.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace qd::host {
namespace {

// Plain ASCII case mapping, independent of the locale: bytes from 0x80 up pass through unchanged,
// so UTF-8 sequences survive upperCase and lowerCase.
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool isHex(char c) { return (c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'F'); }
// Call only after isHex has accepted c, since any character above '9' is taken for a letter. '7'
// gives 7, and 'c' gives 'C' - 'A' + 10 = 12.
int hexValue(char c) { return c <= '9' ? c - '0' : upper(c) - 'A' + 10; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string upperCase(std::string s)
{
    for (char &c : s) c = upper(c);
    return s;
}

std::string lowerCase(std::string s)
{
    for (char &c : s) c = lower(c);
    return s;
}

std::string trim(const std::string &s)
{
    // [b, e) is the part kept. Both loops check b < e first, so a string of nothing but blanks
    // ends as an empty one without reading outside it.
    size_t b = 0, e = s.size();
    while (b < e && (isBlank(s[b]) || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// A line as an error message quotes it: short, control bytes escaped.
std::string quoted(const std::string &s)
{
    std::string out = "\"";
    size_t n = 0;
    // The limit counts input bytes, not output: 40 control bytes are all shown, each as four
    // characters such as \x07. The unsigned type keeps bytes from 0x80 up from comparing as
    // negative and being escaped.
    for (unsigned char c : s) {
        if (++n > 40) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Each Latin-1 byte is the code point of the same number, so a byte from 0x80 up becomes exactly
// two UTF-8 bytes. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct Param {
    std::string name;   // upper case
    std::string value;  // quotes removed
};

struct Property {
    std::string name;  // upper case, group removed
    std::vector<Param> params;
    std::string value;

    // Returns the first parameter of that name, or nullptr. The pointer goes into params and is
    // good only while that vector is unchanged. n must be in upper case, as the stored names are.
    const Param *param(const char *n) const
    {
        for (const Param &p : params)
            if (p.name == n) return &p;
        return nullptr;
    }
    // Looks at every parameter of the name, since one property may repeat it. Only the stored
    // value is folded to upper case, so v must be passed in upper case or it never matches.
    bool hasParamValue(const char *n, const char *v) const
    {
        for (const Param &p : params)
            if (p.name == n && upperCase(p.value) == v) return true;
        return false;
    }
    bool quotedPrintable() const { return hasParamValue("ENCODING", "QUOTED-PRINTABLE"); }
    bool base64() const { return hasParamValue("ENCODING", "BASE64") || hasParamValue("ENCODING", "B"); }
};

bool validName(const std::string &s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (upper(c) >= 'A' && upper(c) <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

// Splits "group.NAME;param;param:value" into its parts.
bool parseProperty(const std::string &line, Property *prop, std::string *why)
{
    // The first colon outside quotes ends the name part, and the loop stops there, so later colons
    // and semicolons stay in the value. "TEL;VALUE=uri:tel:+1" has the value "tel:+1".
    size_t colon = std::string::npos;
    bool inQuotes = false;
    std::vector<size_t> semicolons;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') inQuotes = !inQuotes;
        else if (!inQuotes && c == ';') semicolons.push_back(i);
        else if (!inQuotes && c == ':') {
            colon = i;
            break;
        }
    }
    if (colon == std::string::npos) {
        *why = inQuotes ? "unterminated quoted parameter in " + quoted(line)
                        : "expected a property NAME:value, found " + quoted(line);
        return false;
    }
    prop->value = line.substr(colon + 1);
    size_t nameEnd = semicolons.empty() ? colon : semicolons[0];
    std::string name = line.substr(0, nameEnd);
    // The last dot separates the group, and validName allows no dot in what precedes it:
    // "item1.TEL" becomes TEL, while "a.b.TEL" is refused.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        if (!validName(name.substr(0, dot))) {
            *why = "bad property group in " + quoted(line);
            return false;
        }
        name = name.substr(dot + 1);
    }
    if (!validName(name)) {
        *why = "bad property name in " + quoted(line);
        return false;
    }
    prop->name = upperCase(name);
    prop->params.clear();
    // The colon serves as the end mark of the last parameter. In "TEL;WORK;VOICE:5" the positions
    // are 3, 8 and 14, which cut out "WORK" (4 characters from 4) and "VOICE" (5 from 9). Without
    // parameters the colon is the only position and the loop does not run.
    semicolons.push_back(colon);
    for (size_t k = 0; k + 1 < semicolons.size(); ++k) {
        std::string raw = line.substr(semicolons[k] + 1, semicolons[k + 1] - semicolons[k] - 1);
        if (raw.empty()) continue;
        Param p;
        size_t eq = raw.find('=');
        if (eq == std::string::npos) {
            // vCard 2.1 writes bare parameters: TEL;WORK;VOICE or ;QUOTED-PRINTABLE.
            std::string v = upperCase(raw);
            p.name = (v == "QUOTED-PRINTABLE" || v == "BASE64" || v == "8BIT" || v == "7BIT") ? "ENCODING" : "TYPE";
            p.value = raw;
        } else {
            p.name = upperCase(trim(raw.substr(0, eq)));
            p.value = raw.substr(eq + 1);
        }
        // Quotes have done their work once the separators are found; they are dropped so that
        // TYPE="work,voice" compares and splits like the unquoted form.
        std::string unquoted;
        for (char c : p.value)
            if (c != '"') unquoted += c;
        p.value = unquoted;
        prop->params.push_back(std::move(p));
    }
    return true;
}

// Expects soft line breaks to be joined already, as parseVCards does; a "=" without two hex digits
// after it is an error, also at the end of the value. "=C3" becomes the byte 12 * 16 + 3 = 0xC3.
bool decodeQuotedPrintable(const std::string &in, std::string *out, std::string *why)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) {
            *why = "bad quoted-printable escape " + quoted(in.substr(i, 3));
            return false;
        }
        *out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
        i += 2;
    }
    return true;
}

// The value's bytes as UTF-8 text: quoted-printable undone, charset converted.
bool decodeValue(const Property &prop, std::string *out, std::string *why)
{
    if (prop.base64()) {
        *why = "base64-encoded " + prop.name + " is not supported";
        return false;
    }
    // The order matters: quoted-printable escapes hold bytes of the declared charset, so they are
    // undone before the conversion, and the UTF-8 check sees the final bytes. Without a CHARSET
    // the bytes must already be UTF-8.
    std::string bytes = prop.value;
    if (prop.quotedPrintable() && !decodeQuotedPrintable(prop.value, &bytes, why)) return false;
    if (const Param *cs = prop.param("CHARSET")) {
        std::string c = upperCase(cs->value);
        if (c == "ISO-8859-1" || c == "LATIN1" || c == "ISO8859-1") {
            bytes = latin1ToUtf8(bytes);
        } else if (c != "UTF-8" && c != "US-ASCII" && c != "UTF8") {
            *why = "unsupported CHARSET \"" + cs->value + "\" (UTF-8 and ISO-8859-1 are read)";
            return false;
        }
    }
    if (!validUtf8(bytes)) {
        *why = prop.name + " is not valid UTF-8 text";
        return false;
    }
    *out = bytes;
    return true;
}

// Splits a structured value on unescaped ';' and undoes the text escapes.
std::vector<std::string> splitText(const std::string &v, bool structured)
{
    // Starts with one part, so even an empty value gives a result whose element 0 exists; the
    // callers rely on that.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        // The character after a backslash is taken here, before the separator tests, so an escaped
        // ';' does not split: "Doe\;Jr;Ann" gives "Doe;Jr" and "Ann". An escaped n becomes a
        // space, which keeps names on one line. A lone backslash at the end is kept as it is.
        if (c == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            if (n == 'n' || n == 'N') parts.back() += ' ';
            else parts.back() += n;
        } else if (structured && c == ';') {
            parts.emplace_back();
        } else if (structured && c == ',') {
            parts.back() += ' ';
        } else {
            parts.back() += c;
        }
    }
    for (std::string &p : parts) p = trim(p);
    return parts;
}

// Puts the parts in spoken order and leaves out empty or absent ones, so no double spaces arise:
// "Doe;Ann;M.;Dr.;PhD" becomes "Dr. Ann M. Doe PhD". A value with fewer than five parts is fine.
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

// The card being read. The three candidate names are kept apart because FN, N and ORG may come in
// any order; the choice among them waits for END.
struct Card {
    ContactRecord contact;
    std::string fn, fromN, org;
    std::string version;
};

}  // namespace

bool parseVCards(std::string_view text, const std::string &fileName, std::vector<ContactRecord> *out,
                 std::string *error)
{
    // Cleared at the start only: when a later card is malformed, the cards completed before it are
    // still in *out, so callers must go by the return value.
    out->clear();
    int lineNo = 0;
    auto fail = [&](int line, const std::string &why) {
        *error = fileName + ":" + std::to_string(line) + ": " + why;
        return false;
    };

    if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
        return fail(1, "the file is UTF-16 text; save it as UTF-8");
    // Left in place, the byte order mark would become part of the first property name, which
    // validName would then refuse.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    std::vector<std::string> lines;
    {
        size_t start = 0;
        // The <= lets a text that ends in a newline yield one last empty line, which is dropped
        // after the loop: "A\n" gives "A" and "", then just "A". Line numbers are index plus one.
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string l(text.substr(start, end - start));
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(std::move(l));
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
    }
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find('\0') != std::string::npos) return fail(int(i) + 1, "NUL byte in the text");

    bool inCard = false;
    Card card;
    size_t i = 0;
    while (i < lines.size()) {
        // The number of the property's first physical line, taken before any joining moves i on,
        // so errors in a folded property point at where it starts.
        lineNo = int(i) + 1;
        std::string logical = lines[i++];
        // Tested ahead of the fold check, so a line of only spaces is skipped instead of being
        // reported as a stray continuation.
        if (trim(logical).empty()) continue;
        if (isBlank(logical[0])) return fail(lineNo, "a folded line continues nothing: " + quoted(logical));
        // Unfold: a line break followed by a space or tab joins the lines.
        while (i < lines.size() && !lines[i].empty() && isBlank(lines[i][0])) logical += lines[i++].substr(1);

        Property prop;
        std::string why;
        if (!parseProperty(logical, &prop, &why)) return fail(lineNo, why);
        // Quoted-printable soft line breaks: a value ending in "=" goes on.
        if (prop.quotedPrintable()) {
            // "Jos=" followed by the line "=C3=A9" becomes "Jos=C3=A9". This runs before the name
            // is looked at, because the extra lines of an ignored property must be consumed too,
            // or they would be parsed as properties of their own.
            while (!prop.value.empty() && prop.value.back() == '=' && i < lines.size()) {
                prop.value.pop_back();
                prop.value += lines[i++];
            }
        }
        // vCard 2.1 base64 data runs on unfolded lines up to a blank line.
        if (prop.base64())
            while (i < lines.size() && !trim(lines[i]).empty() && lines[i].find(':') == std::string::npos) ++i;

        const std::string &name = prop.name;
        if (name == "BEGIN") {
            if (upperCase(trim(prop.value)) != "VCARD") return fail(lineNo, "BEGIN:" + trim(prop.value) + " is not a vCard");
            if (inCard)
                return fail(lineNo, "BEGIN:VCARD inside the vCard begun at line " + std::to_string(card.contact.line) +
                                        " (missing END:VCARD?)");
            inCard = true;
            // Drops everything of the previous card, whose contact was moved from at END, so no
            // name or phone carries over.
            card = Card{};
            card.contact.line = lineNo;
            continue;
        }
        if (!inCard) return fail(lineNo, name + " outside a BEGIN:VCARD ... END:VCARD block");
        if (name == "END") {
            if (upperCase(trim(prop.value)) != "VCARD") return fail(lineNo, "END:" + trim(prop.value) + " does not end a vCard");
            ContactRecord c = std::move(card.contact);
            // An FN that is present but empty counts as missing, and the next candidate is tried.
            c.name = !card.fn.empty() ? card.fn : !card.fromN.empty() ? card.fromN : !card.org.empty() ? card.org : "(no name)";
            out->push_back(std::move(c));
            inCard = false;
            continue;
        }
        if (name == "VERSION") {
            // Checked when it appears but not demanded: a card without VERSION is accepted.
            card.version = trim(prop.value);
            if (card.version != "2.1" && card.version != "3.0" && card.version != "4.0")
                return fail(lineNo, "unsupported vCard version " + quoted(card.version));
            continue;
        }
        // Skipping comes before decoding, so a base64 photo or a note in an unsupported charset
        // does not make the whole file fail.
        if (name != "FN" && name != "N" && name != "ORG" && name != "TEL") continue;

        std::string value;
        if (!decodeValue(prop, &value, &why)) return fail(lineNo, why);
        if (name == "FN") {
            // FN is one plain text, so its semicolons and commas stay. A repeated FN replaces the
            // earlier one.
            card.fn = splitText(value, false)[0];
        } else if (name == "N") {
            card.fromN = nameFromN(splitText(value, true));
        } else if (name == "ORG") {
            // Keeps the first component only: "Acme;Sales" gives "Acme".
            card.org = splitText(value, true)[0];
        } else {
            PhoneEntry phone;
            phone.line = lineNo;
            // Gathers types from every spelling: "TYPE=work,voice", "TYPE=work;TYPE=voice" and the
            // bare "WORK;VOICE" all give "work" and "voice". Empty items, as after a trailing
            // comma, are left out.
            for (const Param &p : prop.params) {
                if (p.name != "TYPE") continue;
                size_t s = 0;
                while (s <= p.value.size()) {
                    size_t comma = p.value.find(',', s);
                    std::string t = lowerCase(trim(p.value.substr(s, comma == std::string::npos ? std::string::npos : comma - s)));
                    if (!t.empty()) phone.types.push_back(t);
                    if (comma == std::string::npos) break;
                    s = comma + 1;
                }
            }
            if (const Param *pref = prop.param("PREF")) {
                // Text that is no number reads as 0, and so does a value outside 1 to 100; 0 thus
                // stands for no usable preference.
                int n = std::atoi(pref->value.c_str());
                phone.preference = n >= 1 && n <= 100 ? n : 0;
            }
            // Runs once types and preference are filled in, but before number and notes are, so it
            // cannot depend on those two.
            classifyPhone(&phone);
            std::string number = trim(value);
            // A TEL without a number is dropped quietly, not treated as malformed.
            if (number.empty()) continue;
            // VALUE=uri forces the URI parser, so a value it rejects fails the file; a tel URI is
            // recognised without that parameter as well. Anything else is kept as written, apart
            // from the trimming.
            if (prop.hasParamValue("VALUE", "URI") || isTelUri(number)) {
                TelNumber tel;
                if (!parseTelUri(number, &tel, &why)) return fail(lineNo, why);
                phone.number = tel.number;
                phone.notes = tel.notes;
            } else {
                phone.number = number;
            }
            card.contact.phones.push_back(std::move(phone));
        }
    }
    if (inCard)
        return fail(lineNo, "the file ends inside the vCard begun at line " + std::to_string(card.contact.line) +
                                " (no END:VCARD)");
    return true;
}

bool readVCardFile(const std::string &path, std::vector<ContactRecord> *out, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    if (!parseVCards(buf.str(), path, out, error)) return false;
    // An empty or blank file gets through parseVCards without error and with no records; it is
    // turned into a failure here.
    if (out->empty()) {
        *error = path + ": no vCard in this file";
        return false;
    }
    return true;
}

}  // namespace qd::host
