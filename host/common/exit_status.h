// The program's exit statuses, written here and nowhere else: the code uses
// the enum, --help prints the table, and the test data.exit_status_copies
// fails when the README's or the man page's list differs from it.
#pragma once

#include "common/i18n.h"

#include <string>
#include <string_view>

namespace qd::host {

enum ExitStatus : int {
    kExitDialled = 0,
    kExitUsage = 1,
    kExitBadInput = 2,
    kExitRegistration = 3,
    kExitNoPhone = 4,
    kExitDenied = 5,
    kExitDialFailed = 6,
    kExitRefused = 7,
    kExitNotLoadable = 8,
    kExitSystem = 9,
    kExitLockTimeout = 10,
};

// A run ended by a signal exits with 128 + the signal.
inline int signalExit(int signal) { return 128 + signal; }

struct ExitStatusRow {
    std::string_view codes;    // "4", or "129, 130, 143"
    std::string_view meaning;  // one sentence, without its full stop (marked, translated where shown)
};

inline constexpr ExitStatusRow kExitStatuses[] = {
    // TRANSLATORS: the meaning of an exit status, as --help lists it under "Exit status:" (the program wraps it);
    // this row and those after it keep the options, commands and signal names as they are.
    {"0", N_("dialled, or the command did what was asked")},
    {"1", N_("usage error")},
    {"2", N_("bad input: a tel: URI, vCard file, contact name or number, prefix value, country code, phone port or "
             "scenario file")},
    {"3", N_("registration failed: the plug-in gave no callbacks record")},
    {"4", N_("no phone attached, or none at the port that --phone or phone set names")},
    {"5", N_("permission denied on the phone (the program says which udev rule to install)")},
    {"6", N_("dial failed: the closing line says at which command, or what the phone answered; or the phone is in "
             "use by another program")},
    {"7", N_("number refused: too long to dial, or nothing to dial")},
    {"8", N_("the plug-in bundle could not be loaded")},
    {"9", N_("system error: USB or the desktop's address books unavailable, the devices could not be listed, or a "
             "file could not be written")},
    {"10", N_("not dialled: another dial was still going on after 60 seconds, or another quilldial was still "
              "writing the per-user settings after 10 seconds")},
    {"129, 130, 143", N_("interrupted by SIGHUP, SIGINT or SIGTERM: the dial stops at the next USB request, and the "
                         "closing line says whether the dial command had gone out; a second signal ends the "
                         "program at once")},
};

}  // namespace qd::host
