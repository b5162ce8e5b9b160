// The host's command line: the words after the program's name (the input
// split at NUL bytes, as argv arrives), read by qd::host::parseOptions.
//
// Checked against a model of the rules: every word after "--", and every
// word that is "-" or does not begin with "-", is an argument, kept in order,
// except the word after a bare --bundle, --contacts, --country, --phone,
// --contact-name, --label or --vcard, which is its value; the last value of each wins and is never empty; each
// flag is set when its word is there; a failure gives the message the rules
// give for the word it stopped at, with no control character raw. Reading
// is deterministic. A success read again from a canonical form of what it gave
// (flags, --simulate[=FILE], --bundle=DIR, --country=CC, --phone PORT,
// --contacts FILE, --contact-name=NAME, --label LABEL, --vcard=FILE, "--",
// the arguments) gives the same options.
#include "cli/options.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "shown_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qd::host::Options;

bool same(const Options &a, const Options &b)
{
    return a.help == b.help && a.version == b.version && a.dryRun == b.dryRun && a.trace == b.trace &&
           a.simulate == b.simulate && a.scenario == b.scenario && a.bundle == b.bundle &&
           a.contactsFile == b.contactsFile && a.haveContacts == b.haveContacts && a.notify == b.notify &&
           a.country == b.country && a.phone == b.phone && a.contactName == b.contactName && a.label == b.label &&
           a.json == b.json && a.vcard == b.vcard && a.selection == b.selection && a.args == b.args;
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// What the rules make of the words; false for words they refuse (an unknown
// option, or a value that is missing or empty), with the message the rules
// give in *error: the option's name, or an unknown word shown escaped.
bool model(const std::vector<std::string> &words, Options *o, std::string *error)
{
    bool end = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        auto value = [&](const char *name, std::string *out) {
            const std::string n = name;
            if (w == n) {
                if (i + 1 >= words.size()) {
                    *error = "option " + n + " needs a value";
                    return false;
                }
                *out = words[++i];
            } else {
                *out = w.substr(n.size() + 1);
            }
            if (out->empty()) *error = "option " + n + " needs a value, not an empty one";
            return !out->empty();
        };
        if (end || w.size() < 2 || w[0] != '-')
            o->args.push_back(w);
        else if (w == "--")
            end = true;
        else if (w == "-h" || w == "--help")
            o->help = true;
        else if (w == "-V" || w == "--version")
            o->version = true;
        else if (w == "-n" || w == "--dry-run")
            o->dryRun = true;
        else if (w == "-t" || w == "--trace")
            o->trace = true;
        else if (w == "--simulate")
            o->simulate = true;
        else if (w == "--notify")
            o->notify = true;
        else if (w == "--json")
            o->json = true;
        else if (w == "--selection")
            o->selection = true;
        else if (starts(w, "--simulate=")) {
            o->simulate = true;
            o->scenario = w.substr(11);
            if (o->scenario.empty()) {
                *error = "--simulate= needs a scenario file";
                return false;
            }
        } else if (w == "--bundle" || starts(w, "--bundle=")) {
            if (!value("--bundle", &o->bundle)) return false;
        } else if (w == "--country" || starts(w, "--country=")) {
            if (!value("--country", &o->country)) return false;
        } else if (w == "--phone" || starts(w, "--phone=")) {
            if (!value("--phone", &o->phone)) return false;
        } else if (w == "--contact-name" || starts(w, "--contact-name=")) {
            if (!value("--contact-name", &o->contactName)) return false;
        } else if (w == "--label" || starts(w, "--label=")) {
            if (!value("--label", &o->label)) return false;
        } else if (w == "--vcard" || starts(w, "--vcard=")) {
            if (!value("--vcard", &o->vcard)) return false;
        } else if (w == "--contacts" || starts(w, "--contacts=")) {
            o->haveContacts = true;
            if (!value("--contacts", &o->contactsFile)) return false;
        } else {
            *error = "unknown option " + qd::host::terminalText(w);
            return false;
        }
    }
    return true;
}

using fuzzcheck::holdsControl;

std::vector<std::string> canonical(const Options &o)
{
    std::vector<std::string> w;
    if (o.help) w.push_back("--help");
    if (o.version) w.push_back("-V");
    if (o.dryRun) w.push_back("--dry-run");
    if (o.trace) w.push_back("-t");
    if (o.simulate) w.push_back(o.scenario.empty() ? "--simulate" : "--simulate=" + o.scenario);
    if (o.notify) w.push_back("--notify");
    if (!o.bundle.empty()) w.push_back("--bundle=" + o.bundle);
    if (!o.country.empty()) w.push_back("--country=" + o.country);
    if (!o.phone.empty()) {
        w.push_back("--phone");
        w.push_back(o.phone);
    }
    if (o.haveContacts) {
        w.push_back("--contacts");
        w.push_back(o.contactsFile);
    }
    if (o.json) w.push_back("--json");
    if (o.selection) w.push_back("--selection");
    if (!o.contactName.empty()) w.push_back("--contact-name=" + o.contactName);
    if (!o.label.empty()) {
        w.push_back("--label");
        w.push_back(o.label);
    }
    if (!o.vcard.empty()) w.push_back("--vcard=" + o.vcard);
    w.push_back("--");
    w.insert(w.end(), o.args.begin(), o.args.end());
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    Options o, want;
    std::string error, wanted;
    const bool valid = model(words, &want, &wanted);
    const bool parsed = qd::host::parseOptions(words, &o, &error);
    check(parsed == valid);
    // Deterministic: the same words read again give the same.
    Options twice;
    std::string error2;
    check(qd::host::parseOptions(words, &twice, &error2) == parsed && error2 == error && same(o, twice));
    if (!parsed) {
        // The message the rules give, which shows no control character raw.
        check(error == wanted);
        check(qd::host::validUtf8(error) && !holdsControl(error));
        return 0;
    }
    check(error.empty());
    check(same(o, want));
    // Idempotent over the options rendered again.
    Options again;
    check(qd::host::parseOptions(canonical(o), &again, &error));
    check(same(o, again));
    return 0;
}
