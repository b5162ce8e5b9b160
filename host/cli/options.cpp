#include "cli/options.h"

#include "common/i18n.h"
#include "common/text.h"

namespace qd::host {

// One pass over the words, each read where it stands: the option tables and
// the value options stay in one loop so that "--" and the operands keep their order.
bool parseOptions(const std::vector<std::string> &words, Options *o, std::string *error)
{
    error->clear();
    bool optionsEnd = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &a = words[i];
        // "--name=VALUE" or "--name VALUE"; an empty value is refused.
        auto valueOf = [&](const std::string &name, std::string *value) {
            if (a.compare(0, name.size() + 1, name + "=") == 0) {
                *value = a.substr(name.size() + 1);
            } else if (a == name) {
                if (i + 1 >= words.size()) {
                    // TRANSLATORS: %s is an option, e.g. "--country".
                    *error = format(_("option %s needs a value"), name.c_str());
                    return true;
                }
                *value = words[++i];
            } else {
                return false;
            }
            // TRANSLATORS: %s is an option, e.g. "--country".
            if (value->empty()) *error = format(_("option %s needs a value, not an empty one"), name.c_str());
            return true;
        };
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            o->args.push_back(a);
            continue;
        }
        // Flags without a value: a short name (or none) and a long one.
        struct Flag {
            const char *shortName, *longName;
            bool *place;
        };
        const Flag flags[] = {
            {"-h", "--help", &o->help},         {"-V", "--version", &o->version}, {"-n", "--dry-run", &o->dryRun},
            {"-t", "--trace", &o->trace},       {"", "--simulate", &o->simulate}, {"", "--notify", &o->notify},
            {"", "--selection", &o->selection}, {"", "--json", &o->json},
        };
        bool *flag = nullptr;
        for (const Flag &f : flags)
            if (a == f.shortName || a == f.longName) flag = f.place;
        if (a == "--") {
            optionsEnd = true;
        } else if (flag) {
            *flag = true;
        } else if (a.rfind("--simulate=", 0) == 0) {
            o->simulate = true;
            o->scenario = a.substr(11);
            // TRANSLATORS: %s is an option, "--simulate=".
            if (o->scenario.empty()) *error = format(_("%s needs a scenario file"), "--simulate=");
        } else if (valueOf("--contacts", &o->contactsFile)) {
            o->haveContacts = true;
        } else if (!valueOf("--bundle", &o->bundle) && !valueOf("--country", &o->country) &&
                   !valueOf("--phone", &o->phone) && !valueOf("--contact-name", &o->contactName) &&
                   !valueOf("--label", &o->label) && !valueOf("--vcard", &o->vcard)) {
            // The word as typed may hold control characters: shown escaped.
            *error = format(_("unknown option %s"), terminalText(a).c_str());
        }
        if (!error->empty()) return false;
    }
    return true;
}

bool parseOptions(int argc, const char *const *argv, Options *o, std::string *error)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
    return parseOptions(words, o, error);
}

}  // namespace qd::host
