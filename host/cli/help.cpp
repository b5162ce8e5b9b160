// The usage and --help: the commands' rows and the exit statuses come from
// their tables; the rest is written here.
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/output.h"
#include "phone_text.h"

#include <cstdio>

namespace qd::host {
namespace {

const char kAbout[] = "\n"
                      "Dials a number on the USB desk phone (USB " QD_PHONE_ID_TEXT ") through the Quilldial\n"
                      "plug-in, the way a contacts application offers the plug-in's action.\n"
                      "\n"
                      "On the desktop: make it the handler of tel: links with\n"
                      "  xdg-mime default quilldial.desktop x-scheme-handler/tel\n"
                      "A click on a phone number then runs 'quilldial --notify TEL-URI': one desktop\n"
                      "notification shows the dial and then its outcome (dialled, no phone attached,\n"
                      "permission denied, number refused, dial failed and why). Settings of yours:\n"
                      "'country set CC' (the country whose dialling rules are used) and 'prefix set'.\n"
                      "\n"
                      "Commands:\n";

const char kOptions[] = "\n"
                        "Options:\n"
                        "  -n, --dry-run      run the action on an empty simulated bus: nothing is\n"
                        "                     dialled and no USB device is touched; show the dial string\n"
                        "      --simulate[=SCENARIO.json]\n"
                        "                     use the simulated phone (the default phone, or the devices\n"
                        "                     of a scenario file) instead of the phones attached here\n"
                        "  -t, --trace        show every USB request and answer on standard error\n"
                        "      --notify       show the dial and its outcome as a desktop notification\n"
                        "                     (the desktop entry passes it); without a session bus or\n"
                        "                     notification service the outcome is on standard error only\n"
                        "      --country CC   use the rules of the country CC for this run\n"
                        "      --phone PORT   dial only on the phone at PORT for this run\n"
                        "      --contact-name NAME, --label LABEL\n"
                        "                     name the contact and the number's label (\"work\") in the\n"
                        "                     report and notification of dial NUMBER or TEL-URI\n"
                        "      --bundle DIR   load the plug-in from the bundle DIR\n"
                        "  -h, --help         show this help and exit\n"
                        "  -V, --version      show the version and exit\n"
                        "\n"
                        "The plug-in's own lines go to standard output, unchanged. The program's report\n"
                        "goes to standard error: the phone found, each command and reply, and one\n"
                        "closing line with the outcome. A typed number or tel: link names its contact\n"
                        "when the desktop's address books answer within 300 ms\n"
                        "(QUILLDIAL_LOOKUP_TIMEOUT_MS sets another time).\n"
                        "\n"
                        "The dialling rules are those of the country --country names, else of the one\n"
                        "'country set' keeps, else of the country of the locale (LC_ALL, then\n"
                        "LC_TELEPHONE, then LANG), e.g. LC_ALL=de_DE.UTF-8 for Germany.\n"
                        "\n"
                        "The plug-in bundle: the one --bundle names; otherwise the per-user bundle that\n"
                        "'prefix set' writes ($XDG_DATA_HOME/quilldial/Quilldial.bundle, by default\n"
                        "~/.local/share/quilldial/Quilldial.bundle) when it exists; otherwise the\n"
                        "installed bundle when the program runs from an install; otherwise the build's.\n"
                        "\n"
                        "Exit status:\n";

// The widest line of the help.
const std::size_t kWidth = 79;

// text after lead, its words wrapped at kWidth, the lines after the first
// indented by indent.
std::string wrapped(const std::string &lead, std::string_view text, std::size_t indent)
{
    std::string out = lead, line = lead;
    std::size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(at, end - at);
        if (!first && line.size() + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            line = std::string(indent, ' ');
            first = true;
        }
        if (!first) {
            out += ' ';
            line += ' ';
        }
        out += word;
        line += word;
        first = false;
        at = end + 1;
    }
    return out + "\n";
}

// "  0  dialled, ...", the codes right-aligned in three columns.
std::string exitStatusLines()
{
    std::string out;
    for (const ExitStatusRow &row : kExitStatuses) {
        std::string codes(row.codes);
        std::string lead = (codes.size() < 3 ? std::string(3 - codes.size(), ' ') : std::string(" ")) + codes + "  ";
        out += wrapped(lead, row.meaning, 5);
    }
    return out;
}

}  // namespace

std::string usageText()
{
    std::string out;
    for (std::size_t i = 0; i < kCommandCount;) {
        const Command &c = kCommands[i];
        std::string line;
        // The parts of a command share one line.
        std::size_t j = i;
        for (; j < kCommandCount && kCommands[j].name == c.name; ++j)
            if (!kCommands[j].synopsis.empty())
                line += (line.empty() ? "" : " | ") + std::string(kCommands[j].synopsis);
        i = j;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t end = line.find('\n', at);
            if (end == std::string::npos) end = line.size();
            out += (out.empty() ? "Usage: quilldial " : "       quilldial ") + line.substr(at, end - at) + "\n";
            at = end + 1;
        }
    }
    return out;
}

std::string helpText()
{
    std::string out = usageText() + kAbout;
    for (std::size_t i = 0; i < kCommandCount; ++i)
        out += kCommands[i].help;
    return out + kOptions + exitStatusLines();
}

int usageError(const std::string &message)
{
    say(message);
    std::fprintf(stderr, "%sTry 'quilldial --help' for more information.\n", usageText().c_str());
    return kExitUsage;
}

int commandHelp(Run &)
{
    std::printf("%s", helpText().c_str());
    return kExitDialled;
}

}  // namespace qd::host
