// The command line of quilldial: options, which may stand anywhere before
// "--", and the arguments (the command and its operands).
#pragma once

#include <string>
#include <vector>

namespace qd::host {

struct Options {
    bool help = false;
    bool version = false;
    bool dryRun = false;
    bool trace = false;
    bool simulate = false;
    std::string scenario;      // --simulate=FILE
    std::string bundle;        // --bundle DIR
    std::string contactsFile;  // --contacts FILE
    bool haveContacts = false;
    bool notify = false;     // --notify: desktop notifications of the dial
    bool selection = false;  // --selection: dial the text selected on the desktop
    std::string country;     // --country CC
    std::string phone;       // --phone PORT
    // For the dial of one value: whose number it is and its label, as the
    // contacts program that runs the dial shows them (the report and the
    // notification name them).
    std::string contactName;  // --contact-name NAME
    std::string label;        // --label LABEL
    bool json = false;        // --json: the actions command's output
    std::string vcard;        // --vcard FILE ("-": standard input), for actions
    std::vector<std::string> args;
};

// Parses the words after the program's name. False, with a usage message in
// *error, for an unknown option or one whose value is missing or empty; *o
// then holds what was read before it.
bool parseOptions(const std::vector<std::string> &words, Options *o, std::string *error);
// The same for main's argc and argv (argv[0] is the program's name).
bool parseOptions(int argc, const char *const *argv, Options *o, std::string *error);

}  // namespace qd::host
