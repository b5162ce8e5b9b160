// The program's commands: one row each in the table of main.cpp (its name,
// what it is for, the options it takes, its handler), and what a handler is
// given.
#pragma once

#include "cli/options.h"
#include "settings/user_settings.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qd::host {

class DesktopReport;

// What one run gives the command it runs.
struct Run {
    const Options &options;
    std::size_t operand = 1;           // where the command's operands begin in options.args (0: a bare tel: URI)
    UserSettings settings;             // the user's own, read once
    DesktopReport *desktop = nullptr;  // with --notify
};

// The options a command may be given besides those every command takes.
enum CommandOption : unsigned {
    kTakesCountry = 1u << 0,    // --country
    kTakesNotify = 1u << 1,     // --notify
    kTakesPhone = 1u << 2,      // --phone
    kTakesContacts = 1u << 3,   // --contacts
    kTakesSelection = 1u << 4,  // --selection
    kTakesNames = 1u << 5,      // --contact-name, --label
    kTakesJson = 1u << 6,       // --json, --vcard
};

struct Command {
    std::string_view name;      // its word
    std::string_view sub;       // the word after it, for a command in parts ("country show"); empty: none
    std::size_t arguments;      // the words in all with sub, or 0: the handler checks them
    std::string_view synopsis;  // for the usage: "[OPTION]... phones", or "prefix set VALUE"; lines split by \n
    std::string_view help;      // its lines under --help's "Commands:" (N_, translated there), or empty: not listed
    unsigned options;           // CommandOption bits
    std::string_view noDryRun;  // why it has no --dry-run (N_, translated where said); empty: it takes one
    int (*run)(Run &);
};

// The table, in the order --help lists it.
extern const Command kCommands[];
extern const std::size_t kCommandCount;

// The usage and the whole --help text.
std::string usageText();
std::string helpText();

// Says message and the usage on standard error; the usage exit status.
int usageError(const std::string &message);

// The handlers.
int commandDial(Run &run);
int commandContacts(Run &run);
int commandActions(Run &run);
int commandPhones(Run &run);
int commandPrefixSet(Run &run);
int commandPrefixClear(Run &run);
int commandPrefixShow(Run &run);
int commandCountrySet(Run &run);
int commandCountryClear(Run &run);
int commandCountryShow(Run &run);
int commandCountryList(Run &run);
int commandPhoneSet(Run &run);
int commandPhoneClear(Run &run);
int commandPhoneShow(Run &run);
int commandHelp(Run &run);

}  // namespace qd::host
