// quilldial: the host program. It loads the Quilldial plug-in's bundle and
// offers its action on phone numbers from the command line, tel: URIs and
// vCard files, as a contacts application would. Here: the table of commands,
// and main, which reads the options and runs the command they name.
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/teluri.h"
#include "desktop/dial_notices.h"
#include "desktop/notify.h"
#include "dial/interrupt.h"

#include "qd/iousb.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#ifndef QD_HOST_VERSION
#define QD_HOST_VERSION "unknown"
#endif

namespace qd::host {

const Command kCommands[] = {
    {"dial", "", 0,
     "[OPTION]... dial NUMBER\n"
     "[OPTION]... [dial] TEL-URI\n"
     "[OPTION]... dial --contacts [FILE.vcf] NAME [N]\n"
     "[OPTION]... dial --selection",
     // TRANSLATORS: the command's lines under --help's "Commands:": keep the left column (its words) as it is, the
     // descriptions starting at column 22, and each line at most 79 columns.
     N_("  dial NUMBER        dial NUMBER as a contact holds it, e.g. \"+49 30 1234\"\n"
        "  dial TEL-URI, TEL-URI\n"
        "                     dial a tel: URI (RFC 3966) as a desktop's tel: handler\n"
        "                     passes it; an extension or other parameter is not dialled\n"
        "                     (standard error says so)\n"
        "  dial --contacts [FILE] NAME [N]\n"
        "                     dial the Nth phone number of the contact NAME in a vCard\n"
        "                     file, or without FILE in the desktop's address books (an\n"
        "                     existing file or a name ending in .vcf is a FILE); without\n"
        "                     N its preferred voice number, else its first voice\n"
        "                     number (fax, pager and modem numbers only when named);\n"
        "                     NAME matches ignoring case and accents, the whole name\n"
        "                     first, otherwise a part of exactly one contact's name\n"
        "  dial --selection   dial the text selected on the desktop (the primary\n"
        "                     selection, else the clipboard) as a typed number: bind\n"
        "                     'quilldial --notify dial --selection' to a key to dial a\n"
        "                     number selected in any program\n"),
     kTakesCountry | kTakesNotify | kTakesPhone | kTakesContacts | kTakesSelection | kTakesNames, "", commandDial},
    {"contacts", "", 0, "[OPTION]... contacts [FILE.vcf]",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  contacts [FILE]    list every contact of a vCard file, or without FILE of\n"
        "                     every address book of the desktop, with its numbered phone\n"
        "                     numbers, the action's title and what each number dials;\n"
        "                     \"*\" marks the number dialled when no N is given\n"),
     kTakesCountry, "", commandContacts},
    {"actions", "", 0, "[OPTION]... actions --json VALUE...\n[OPTION]... actions --json --vcard FILE.vcf",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  actions --json VALUE...\n"
        "  actions --json --vcard FILE\n"
        "                     write as JSON what the action does on each VALUE (a\n"
        "                     number or tel: URI), or on each number of each contact\n"
        "                     of a vCard FILE (- reads standard input): its title, what\n"
        "                     it dials, and why a number is not offered (fax, refused,\n"
        "                     nothing to dial); for contacts programs' menus\n"),
     // No --country: it shows what a dial of the value does, with the user's own settings.
     kTakesJson, "", commandActions},
    {"phones", "", 0, "[OPTION]... phones",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  phones             list the attached phones, their interfaces and pipes, and\n"
        "                     whether this user may open them\n"),
     0,
     // TRANSLATORS: why the command refuses --dry-run, after "phones has no dry run: ".
     N_("it only lists the phones, opening each one briefly"), commandPhones},
    {"prefix", "set", 3, "prefix set VALUE",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  prefix set VALUE   dial VALUE before every number, e.g. 0 for an outside line\n"
        "                     behind an office exchange: 1 to 6 characters of 0-9 * #\n"),
     0, "", commandPrefixSet},
    {"prefix", "clear", 2, "prefix clear",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  prefix clear       dial no prefix\n"), 0, "", commandPrefixClear},
    {"prefix", "show", 2, "prefix show",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  prefix show        show the prefix in use\n"), 0, "", commandPrefixShow},
    {"country", "set", 3, "country set CC",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  country set CC     use the dialling rules of the country CC (an ISO code of\n"
        "                     the country table, e.g. DE) whatever the locale says\n"),
     0, "", commandCountrySet},
    {"country", "clear", 2, "country clear",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  country clear      use the locale's country again\n"), 0, "", commandCountryClear},
    {"country", "show", 2, "country show",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  country show       show whose rules are used, and why\n"), kTakesCountry, "", commandCountryShow},
    {"country", "list", 2, "country list",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  country list       list the codes of the country table\n"), 0, "", commandCountryList},
    {"phone", "set", 3, "phone set PORT",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  phone set PORT     dial only on the phone at the USB port PORT as 'phones'\n"
        "                     shows it (e.g. 1-4.2), or bus:address (e.g. 1:5)\n"),
     0, "", commandPhoneSet},
    {"phone", "clear", 2, "phone clear",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  phone clear        let every attached phone dial\n"), 0, "", commandPhoneClear},
    {"phone", "show", 2, "phone show",
     // TRANSLATORS: as for "dial NUMBER": a command's lines under "Commands:".
     N_("  phone show         show the phone chosen\n"), kTakesPhone, "", commandPhoneShow},
    {"help", "", 0, "", "", 0, "", commandHelp},
};
const std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

namespace {

// The options that only some commands take, and how a run refuses one
// given to another command.
struct OptionRule {
    CommandOption option;
    const char *name;
    const char *refusal;  // the message: the option's name, then the commands that take it
    bool (*given)(const Options &);
};
const OptionRule kOptionRules[] = {
    // TRANSLATORS: a refusal: %1$s is an option ("--contacts"), %2$s the command that takes it ("dial").
    {kTakesContacts, "--contacts", N_("%s belongs to the %s command"), [](const Options &o) { return o.haveContacts; }},
    // TRANSLATORS: a refusal: %1$s is an option ("--country"), %2$s the commands that take it ("dial, contacts and
    // country show").
    {kTakesCountry, "--country", N_("%s applies to %s"), [](const Options &o) { return !o.country.empty(); }},
    {kTakesNotify, "--notify", N_("%s applies to %s"), [](const Options &o) { return o.notify; }},
    {kTakesPhone, "--phone", N_("%s applies to %s"), [](const Options &o) { return !o.phone.empty(); }},
    {kTakesSelection, "--selection", N_("%s applies to %s"), [](const Options &o) { return o.selection; }},
    {kTakesNames, "--contact-name", N_("%s applies to %s"), [](const Options &o) { return !o.contactName.empty(); }},
    {kTakesNames, "--label", N_("%s applies to %s"), [](const Options &o) { return !o.label.empty(); }},
    {kTakesJson, "--json", N_("%s applies to %s"), [](const Options &o) { return o.json; }},
    {kTakesJson, "--vcard", N_("%s applies to %s"), [](const Options &o) { return !o.vcard.empty(); }},
};

// "a", "a and b", "a, b and c" (join: "%s and %s", or "%s or %s").
std::string listed(const std::vector<std::string> &items, const char *join)
{
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out = i == 0                  ? items[i]
              : i + 1 == items.size() ? format(join, out.c_str(), items[i].c_str())
                                      : out + ", " + items[i];
    return out;
}

// "dial, contacts and country show": the commands that take option.
std::string takersOf(CommandOption option)
{
    std::vector<std::string> names;
    for (const Command &c : kCommands)
        if (c.options & option) names.push_back(std::string(c.name) + (c.sub.empty() ? "" : " " + std::string(c.sub)));
    // TRANSLATORS: the last two of a list of commands, e.g. "dial, contacts and country show".
    return listed(names, _("%s and %s"));
}

// The row of the words given: a command and, for one in parts, its part
// (whatever the number of words); null when there is none.
const Command *findCommand(const std::vector<std::string> &args)
{
    for (const Command &c : kCommands)
        if (c.name == args[0] && (c.sub.empty() || (args.size() > 1 && c.sub == args[1]))) return &c;
    return nullptr;
}

// Refuses an option the command would ignore (command null: one not known;
// bare: a tel: URI alone, which takes no --contacts).
int refuseUnused(const Options &o, const Command *command, bool bare)
{
    for (const OptionRule &rule : kOptionRules) {
        const bool taken = command && (command->options & rule.option) &&
                           !(bare && (rule.option & (kTakesContacts | kTakesSelection)));
        if (!rule.given(o) || taken) continue;
        return usageError(format(_(rule.refusal), rule.name, takersOf(rule.option).c_str()));
    }
    if (o.dryRun && command && !command->noDryRun.empty())
        return usageError(
            // TRANSLATORS: %1$s is a command ("phones"), %2$s why it has no dry run.
            format(_("%s has no dry run: %s"), std::string(command->name).c_str(), _(command->noDryRun.data())));
    return kExitDialled;
}

// "prefix needs: set VALUE, clear or show".
int partsNeeded(const std::string &name)
{
    std::vector<std::string> parts;
    for (const Command &c : kCommands)
        if (c.name == name) parts.push_back(std::string(c.synopsis.substr(name.size() + 1)));
    // TRANSLATORS: the last two of a list of a command's parts, e.g. "set VALUE, clear or show".
    const std::string choices = listed(parts, _("%s or %s"));
    // TRANSLATORS: %1$s is a command ("prefix"), %2$s its parts ("set VALUE, clear or show").
    return usageError(format(_("%s needs: %s"), name.c_str(), choices.c_str()));
}

int dispatch(Run &run)
{
    const Options &o = run.options;
    if (o.help) return commandHelp(run);
    if (o.version) {
        std::printf("quilldial %s\n", QD_HOST_VERSION);
        return kExitDialled;
    }
    if (o.args.empty()) return usageError(_("no command given"));
    // A tel: URI alone is the dial of it, as a desktop's handler runs it.
    const bool bare = isTelUri(o.args[0]);
    const Command *command = bare ? &kCommands[0] : findCommand(o.args);
    if (int rc = refuseUnused(o, command, bare)) return rc;
    std::string error, unlocked;
    bool busy = false;
    if (!readUserSettings(&run.settings, &error, &busy, &unlocked)) {
        if (busy) {
            say(error);
            return kExitLockTimeout;
        }
        say(format(_("warning: the per-user settings cannot be read: %s"), error.c_str()));
    }
    // TRANSLATORS: %s is a warning, e.g. why the settings' lock could not be taken.
    if (!unlocked.empty()) say(format(_("warning: %s"), unlocked.c_str()));
    run.operand = bare ? 0 : 1;
    if (command && (command->arguments == 0 || command->arguments == o.args.size())) return command->run(run);
    for (const Command &c : kCommands)
        if (c.name == o.args[0]) return partsNeeded(o.args[0]);
    return usageError(format(_("unknown command \"%s\""), terminalText(o.args[0]).c_str()));
}

}  // namespace
}  // namespace qd::host

using namespace qd::host;

int main(int argc, char **argv)
{
    startMessages();
    watchOutput();
    // A report pipe closed early never stops a dial: writes to it just fail.
    std::signal(SIGPIPE, SIG_IGN);
    catchInterrupts(qd::usb::requestAbort);
    Options o;
    std::string error;
    const bool parsed = parseOptions(argc, argv, &o, &error);
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<DesktopReport> desktop;
    if (o.notify) {
        notifier = makeDesktopNotifier(sessionBusAddress());
        desktop = std::make_unique<DesktopReport>(*notifier);
    }
    Run run{o, 1, {}, parsed ? desktop.get() : nullptr};
    int rc = parsed ? dispatch(run) : usageError(error);
    // Whatever ended the run before a dial could tell of it, it is shown;
    // its last line stays the last.
    if (desktop && rc != kExitDialled && !desktop->shown()) notifier->show(errorNotice(lastSaid()));
    return rc;
}
