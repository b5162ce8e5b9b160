// The usage and --help: the commands' rows and the exit statuses come from
// their tables; the rest is written here.
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "phone_text.h"

#include <cstdio>
#include <vector>

#include <unicode/unistr.h>

namespace qd::host {
namespace {

// The lines above the commands.
std::string aboutText()
{
    std::string out = "\n";
    // TRANSLATORS: a paragraph of --help: keep each line at most 79 columns; %s is the phone's USB id, 9 characters
    // (e.g. 0681:0022).
    out += format(_("Dials a number on the USB desk phone (USB %s) through the Quilldial\n"
                    "plug-in, the way a contacts application offers the plug-in's action.\n"),
                  QD_PHONE_ID_TEXT);
    out += "\n";
    // TRANSLATORS: a paragraph of --help: keep each line at most 79 columns; the commands in it (xdg-mime ...,
    // 'quilldial --notify TEL-URI', 'country set CC', 'prefix set') stay as they are.
    out += _("On the desktop: make it the handler of tel: links with\n"
             "  xdg-mime default quilldial.desktop x-scheme-handler/tel\n"
             "A click on a phone number then runs 'quilldial --notify TEL-URI': one desktop\n"
             "notification shows the dial and then its outcome (dialled, no phone attached,\n"
             "permission denied, number refused, dial failed and why). Settings of yours:\n"
             "'country set CC' (the country whose dialling rules are used) and 'prefix set'.\n");
    out += "\n";
    // TRANSLATORS: the heading of --help's commands.
    out += std::string(_("Commands:")) + "\n";
    return out;
}

// The lines below the commands, up to the exit statuses.
std::string optionsText()
{
    std::string out = "\n";
    // TRANSLATORS: the heading of --help's options.
    out += std::string(_("Options:")) + "\n";
    // TRANSLATORS: --help's options: keep the left column (the options, e.g. "-n, --dry-run", "--country CC") as it
    // is, the descriptions starting at column 22, and each line at most 79 columns.
    out += _("  -n, --dry-run      run the action on an empty simulated bus: nothing is\n"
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
             "  -V, --version      show the version and exit\n");
    out += "\n";
    // TRANSLATORS: a paragraph of --help: keep each line at most 79 columns, and the variable's name as it is.
    out += _("The plug-in's own lines go to standard output, unchanged. The program's report\n"
             "goes to standard error: the phone found, each command and reply, and one\n"
             "closing line with the outcome. A typed number or tel: link names its contact\n"
             "when the desktop's address books answer within 300 ms\n"
             "(QUILLDIAL_LOOKUP_TIMEOUT_MS sets another time).\n");
    out += "\n";
    // TRANSLATORS: a paragraph of --help: keep each line at most 79 columns, and the options, commands and variables
    // as they are.
    out += _("The dialling rules are those of the country --country names, else of the one\n"
             "'country set' keeps, else of the country of the locale (LC_ALL, then\n"
             "LC_TELEPHONE, then LANG), e.g. LC_ALL=de_DE.UTF-8 for Germany.\n");
    out += "\n";
    // TRANSLATORS: a paragraph of --help: keep each line at most 79 columns, and the options, commands and paths as
    // they are.
    out += _("The plug-in bundle: the one --bundle names; otherwise the per-user bundle that\n"
             "'prefix set' writes ($XDG_DATA_HOME/quilldial/Quilldial.bundle, by default\n"
             "~/.local/share/quilldial/Quilldial.bundle) when it exists; otherwise the\n"
             "installed bundle when the program runs from an install; otherwise the build's.\n");
    out += "\n";
    // TRANSLATORS: the heading of --help's exit statuses.
    out += std::string(_("Exit status:")) + "\n";
    return out;
}

// The widest line of the help.
const std::size_t kWidth = 79;

// text after lead, wrapped at kWidth columns, the lines after the first
// indented by indent: between words, and beside a character of the scripts
// written without spaces (never before a closing mark such as 。 or ）).
std::string wrapped(const std::string &lead, std::string_view text, std::size_t indent)
{
    struct Unit {
        std::string text;
        bool spaceBefore;
    };
    std::vector<Unit> units;
    bool space = false;
    icu::UnicodeString all =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t i = 0; i < all.length(); i = all.moveIndex32(i, 1)) {
        UChar32 c = all.char32At(i);
        std::string utf8;
        icu::UnicodeString(c).toUTF8String(utf8);
        const char32_t here = static_cast<char32_t>(c);
        const char32_t before = i > 0 ? static_cast<char32_t>(all.char32At(all.moveIndex32(i, -1))) : U' ';
        if (c == ' ') {
            space = true;
        } else if (units.empty() || space ||
                   ((breaksWithoutSpace(here) || breaksWithoutSpace(before)) && !closingPunctuation(here))) {
            units.push_back({utf8, space});
            space = false;
        } else {
            units.back().text += utf8;
        }
    }
    std::string out = lead;
    std::size_t width = displayWidth(lead);
    bool first = true;
    for (const Unit &u : units) {
        const std::size_t w = displayWidth(u.text);
        const std::size_t gap = u.spaceBefore ? 1 : 0;
        if (!first && width + gap + w > kWidth) {
            out += "\n" + std::string(indent, ' ');
            width = indent;
        } else if (!first && gap) {
            out += ' ';
            ++width;
        }
        out += u.text;
        width += w;
        first = false;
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
        out += wrapped(lead, _(row.meaning.data()), 5);
    }
    return out;
}

// A usage line as lines that fit kWidth after the usage's heading: a long
// one is broken before a " | ", the rest under its command's words.
std::vector<std::string> fitted(const std::string &command)
{
    const std::size_t room = kWidth - std::min(kWidth - 40, displayWidth(format(_("       %s"), "")));
    const std::string under(std::string("quilldial ").size(), ' ');
    std::vector<std::string> lines;
    std::string rest = command;
    while (displayWidth(rest) > room) {
        std::size_t cut = std::string::npos;
        for (std::size_t bar = rest.find(" | "); bar != std::string::npos && displayWidth(rest.substr(0, bar)) <= room;
             bar = rest.find(" | ", bar + 1))
            if (bar > under.size()) cut = bar;
        if (cut == std::string::npos) break;
        lines.push_back(rest.substr(0, cut));
        rest = under + rest.substr(cut + 1);
    }
    lines.push_back(rest);
    return lines;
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
            for (const std::string &command : fitted("quilldial " + line.substr(at, end - at))) {
                // TRANSLATORS: the usage's first line; %s is a command line, e.g. "quilldial [OPTION]... phones".
                out += out.empty() ? format(_("Usage: %s"), command.c_str())
                                   // TRANSLATORS: the usage's lines after the first: the spaces put %s (a command
                                   // line) under the first line's; as many as "Usage: " takes in your language.
                                   : format(_("       %s"), command.c_str());
                out += "\n";
            }
            at = end + 1;
        }
    }
    return out;
}

std::string helpText()
{
    std::string out = usageText() + aboutText();
    for (std::size_t i = 0; i < kCommandCount; ++i)
        if (!kCommands[i].help.empty()) out += _(kCommands[i].help.data());
    return out + optionsText() + exitStatusLines();
}

int usageError(const std::string &message)
{
    say(message);
    std::fprintf(stderr, "%s%s\n", usageText().c_str(),
                 // TRANSLATORS: %s is a command, "quilldial --help".
                 format(_("Try '%s' for more information."), "quilldial --help").c_str());
    return kExitUsage;
}

int commandHelp(Run &)
{
    std::printf("%s", helpText().c_str());
    return kExitDialled;
}

}  // namespace qd::host
