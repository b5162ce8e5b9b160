#include "contacts/teluri.h"

#include "common/i18n.h"
#include "common/text.h"

#include <cstdio>

namespace qd::host {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSeparator(char c) { return c == '-' || c == '.' || c == '(' || c == ')' || c == ' '; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int hexValue(char c)
{
    if (isDigit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// A character as a message shows it: printable ASCII in quotes, others as a byte.
std::string shown(char c)
{
    char buf[16];
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
        std::snprintf(buf, sizeof buf, "\"%c\"", c);
        return buf;
    }
    // TRANSLATORS: a byte that is no printable character, by its value; it stands first in messages such as
    // "%s is not part of a telephone number".
    return format(_("byte 0x%02x"), static_cast<unsigned>(u));
}

bool percentDecode(std::string_view in, std::string *out, std::string *error)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) {
            // TRANSLATORS: %s is the escape as written, e.g. "%4G".
            *error = format(_("invalid percent escape \"%s\""), terminalText(in.substr(i, 3)).c_str());
            return false;
        }
        out->push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
        i += 2;
    }
    return true;
}

// A number as the link writes it, for people: "-" and "." as spaces, one
// space between parts.
std::string shownNumber(std::string_view text)
{
    std::string out;
    for (char c : text) {
        bool space = c == '-' || c == '.' || isSpace(c);
        if (space) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// The digits of a number or of a global phone-context, separators dropped:
// "+" and digits for a global one, also "*" and "#" for a local one.
bool numberDigits(const std::string &text, bool global, std::string *digits, std::string *error)
{
    digits->clear();
    size_t i = 0;
    if (global) {
        digits->push_back('+');
        i = 1;
    }
    bool any = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (isSeparator(c)) continue;
        if (isDigit(c) || (!global && (c == '*' || c == '#'))) {
            digits->push_back(c);
            any = true;
            continue;
        }
        if (c == '+')
            // TRANSLATORS: %s is the character, "+" in quotes.
            *error = format(_("%s may only begin the number"), "\"+\"");
        else if (isHex(c) && !global)
            // TRANSLATORS: %s is a character in quotes ("A").
            *error = format(_("%s cannot be dialled: the phone dials only digits, \"*\" and \"#\""), shown(c).c_str());
        else
            // TRANSLATORS: %s is a character in quotes ("x"), or a byte ("byte 0x01").
            *error = format(_("%s is not part of a telephone number"), shown(c).c_str());
        return false;
    }
    if (!any) {
        *error = _("no digits to dial");
        return false;
    }
    return true;
}

bool isAlpha(char c) { return lower(c) >= 'a' && lower(c) <= 'z'; }

// A domain name as RFC 3966 has it in a phone-context: labels of letters,
// digits and inner hyphens, joined by dots, the last (the top label)
// beginning with a letter; one dot may end it.
bool validDomain(std::string_view s)
{
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty()) return false;
    std::string_view label;
    for (;;) {
        size_t dot = s.find('.');
        label = s.substr(0, dot);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(isDigit(c) || isAlpha(c) || c == '-')) return false;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return isAlpha(label.front());
}

// The parameters named one by one; those after them are counted in one note.
constexpr size_t kNamedParameters = 10;
// The characters of a value a note shows; a longer one is cut.
constexpr size_t kShownValue = 40;

// A decoded value as a note shows it: cut when long (not inside a UTF-8
// sequence), its control characters escaped.
std::string shownValue(std::string_view value)
{
    if (value.size() <= kShownValue) return terminalText(value);
    size_t cut = kShownValue;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return terminalText(value.substr(0, cut)) + "...";
}

// 64990 as "64,990".
// A count grouped by thousands as the messages' language writes it.
std::string countText(size_t n)
{
    // TRANSLATORS: what goes between the thousands of a count, as in "64,990" (a no-break space where it is a space).
    const std::string separator = C_("thousands separator", ",");
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

}  // namespace

bool isTelUri(std::string_view text)
{
    text = trim(text);
    return text.size() >= 4 && equalsIgnoringCase(text.substr(0, 4), "tel:");
}

namespace {

// The notes of the parameters left out: the first ones named, the rest counted.
class LeftOut {
public:
    explicit LeftOut(std::vector<std::string> *notes) : notes_(notes) {}
    void add(const std::string &note)
    {
        if (named_ < kNamedParameters) {
            notes_->push_back(note);
            ++named_;
        } else {
            ++unnamed_;
        }
    }
    void finish()
    {
        if (unnamed_ == 0) return;
        // TRANSLATORS: after ten notes of parameters left out: how many more there are (%s: a count, e.g. "64,990").
        notes_->push_back(format(ngettext("and %s more parameter left out: it is not dialled",
                                          "and %s more parameters left out: they are not dialled", unnamed_),
                                 countText(unnamed_).c_str()));
    }

private:
    std::vector<std::string> *notes_;
    size_t named_ = 0, unnamed_ = 0;
};

// phone-context (value not empty): a global one goes in front of the local
// number; a domain is ignored with a note. False, with *why, for anything else.
bool takeContext(std::string_view value, bool global, TelNumber *out, std::string *why)
{
    const char *key = "phone-context";
    // Decoded values are shown with their control characters escaped.
    const std::string shown = shownValue(value);
    if (global) {
        // TRANSLATORS: %1$s is a tel: URI's parameter, "phone-context", %2$s its value.
        out->notes.push_back(format(_("%s \"%s\" ignored: the number is already global"), key, shown.c_str()));
        return true;
    }
    if (value[0] == '+') {
        // The context and the number make a global number: "+" and digits.
        if (out->number.find_first_of("*#") != std::string::npos) {
            // TRANSLATORS: %1$s is a tel: URI's parameter, "phone-context", %2$s its value (e.g. "+49").
            *why = format(_("a number with the global %s \"%s\" may hold only digits"), key, shown.c_str());
            return false;
        }
        std::string context;
        if (!numberDigits(std::string(value), true, &context, why)) {
            *why = std::string(key) + ": " + *why;
            return false;
        }
        out->number = context + out->number;
        out->shown = shownNumber(value) + " " + out->shown;
        return true;
    }
    if (validDomain(value)) {
        out->notes.push_back(
            // TRANSLATORS: %1$s is a tel: URI's parameter, "phone-context", %2$s its value (a domain name).
            format(_("%s \"%s\" ignored: a domain, not a dialling prefix"), key, shown.c_str()));
        return true;
    }
    // TRANSLATORS: %1$s is a tel: URI's parameter, "phone-context", %2$s its value.
    *why = format(_("%s \"%s\" is neither a number nor a domain: a number there begins with "
                    "\"+\", and a domain's last label with a letter"),
                  key, shown.c_str());
    return false;
}

// One parameter, decoded and trimmed: the phone-context, or a part that is
// not dialled. False, with *why, when it makes the URI bad.
bool takeParameter(std::string_view param, bool global, bool *haveContext, TelNumber *out, LeftOut *leftOut,
                   std::string *why)
{
    size_t eq = param.find('=');
    std::string name(param.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1);
    for (char &c : name)
        c = lower(c);
    if (name.empty()) {
        *why = _("a parameter has no name");
        return false;
    }
    if (name == "phone-context") {
        const char *key = "phone-context";
        if (*haveContext) {
            // TRANSLATORS: %s is a tel: URI's parameter, "phone-context".
            *why = format(_("%s is given twice"), key);
            return false;
        }
        if (value.empty()) {
            // TRANSLATORS: %s is a tel: URI's parameter, "phone-context".
            *why = format(_("%s has no value"), key);
            return false;
        }
        *haveContext = true;
        return takeContext(value, global, out, why);
    }
    if (name == "ext")
        // TRANSLATORS: %s is the extension's digits as the link gives them.
        leftOut->add(format(_("extension \"%s\" left out: it is not dialled"), shownValue(value).c_str()));
    else if (name == "isub")
        // TRANSLATORS: %s is the subaddress as the link gives it.
        leftOut->add(format(_("subaddress \"%s\" left out: it is not dialled"), shownValue(value).c_str()));
    else
        // TRANSLATORS: %s is the parameter as the link gives it, e.g. "foo=bar".
        leftOut->add(format(_("parameter \"%s\" left out: it is not dialled"), shownValue(param).c_str()));
    return true;
}

}  // namespace

bool parseTelUri(std::string_view uri, TelNumber *out, std::string *error)
{
    std::string why;
    auto fail = [&](const std::string &reason) {
        // TRANSLATORS: %1$s is the link as given, %2$s why it is refused.
        *error = format(_("bad tel: URI \"%s\": %s"), terminalText(uri).c_str(), reason.c_str());
        return false;
    };
    *out = TelNumber{};
    std::string_view rest = trim(uri);
    // TRANSLATORS: %s is the scheme a tel: URI begins with, "tel:".
    if (!isTelUri(rest)) return fail(format(_("it does not begin with \"%s\""), "tel:"));
    rest.remove_prefix(4);
    // Some programs pass tel://NUMBER, with or without a closing slash.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    }
    // A query or a path has no meaning in a tel: URI ("#" is a dialling character).
    for (char c : rest)
        // TRANSLATORS: %s is a character in quotes, "?" or "/".
        if (c == '?' || c == '/') return fail(format(_("%s is not allowed in a tel: URI"), shown(c).c_str()));

    // Split on literal ';' before decoding, so an escaped ";" stays a character.
    size_t semicolon = rest.find(';');
    std::string number;
    if (!percentDecode(rest.substr(0, semicolon), &number, &why)) return fail(why);
    number = std::string(trim(number));
    // TRANSLATORS: %s is the scheme a tel: URI begins with, "tel:".
    if (number.empty()) return fail(format(_("no number after \"%s\""), "tel:"));
    bool global = number[0] == '+';
    if (!numberDigits(number, global, &out->number, &why)) return fail(why);
    out->shown = shownNumber(number);

    bool haveContext = false;
    LeftOut leftOut(&out->notes);
    std::string param;
    while (semicolon != std::string_view::npos) {
        size_t start = semicolon + 1;
        semicolon = rest.find(';', start);
        std::string_view piece =
            rest.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start);
        if (!percentDecode(piece, &param, &why)) return fail(why);
        std::string_view trimmed = trim(param);
        if (!trimmed.empty() && !takeParameter(trimmed, global, &haveContext, out, &leftOut, &why)) return fail(why);
    }
    leftOut.finish();
    return true;
}

}  // namespace qd::host
