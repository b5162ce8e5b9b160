// The committed copies of facts written once in the code agree with it: the
// exit statuses (host/common/exit_status.h) in the README and the man page,
// the USB status codes (platform/include/qd/io_status.h) in
// usb/IOUSBServices.h and docs/usb-status.md, and the phone's protocol
// (atdial/protocol.h) in the documents that show it. --help prints the exit
// statuses from the table itself.
#include "atdial/protocol.h"
#include "common/exit_status.h"
#include "qd/io_status.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The path is taken relative to QD_SOURCE_DIR, so the tests do not depend on the working
// directory. A file that cannot be opened fails the test here, but reading goes on and yields
// empty text, in which the callers find nothing.
std::string source(const std::string &path)
{
    std::ifstream in(std::filesystem::path(QD_SOURCE_DIR) / path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newlines are dropped, and one at the very end adds no empty line: "a\nb\n" gives "a" and
// "b".
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A sentence as the table writes it: its first letter small, no full stop,
// no markup (backticks, roff's \-), single spaces.
std::string plain(std::string s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '`') continue;
        // Only the backslash is skipped; the next turn copies the "-", so roff's "\-\-help"
        // becomes "--help".
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') continue;
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            // A run of blanks becomes one space, and none is written while the result is empty,
            // which also drops leading blanks.
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        out += s[i];
    }
    // Spaces and full stops are taken off the end in whatever order they come; those inside the
    // sentence stay.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

// The reference for both copies. The key is the codes' text as a whole, so a row for several codes
// is one entry and a copy must write the list alike. Meanings do not pass through plain(), so the
// table has to hold them in that form already.
std::map<std::string, std::string> tableStatuses()
{
    std::map<std::string, std::string> rows;
    for (const qd::host::ExitStatusRow &r : qd::host::kExitStatuses)
        rows[std::string(r.codes)] = std::string(r.meaning);
    return rows;
}

// README: the rows "| 4 | no phone attached, ... |" after "**Exit status:**".
std::map<std::string, std::string> readmeStatuses(const std::string &readme)
{
    std::map<std::string, std::string> rows;
    const std::size_t from = readme.find("**Exit status:**");
    if (from == std::string::npos) return rows;
    // The first cell takes only digits, commas and spaces, which keeps out a heading row of words
    // and the dashes under it.
    static const std::regex row(R"(^\| ([0-9, ]+) \| (.*) \|$)");
    // Lines before the first row are skipped. After it, the first line that does not begin with
    // "|" ends the reading, so later tables in the README are not mixed in.
    bool inTable = false;
    for (const std::string &line : linesOf(readme.substr(from))) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows[m[1]] = plain(m[2]);
            inTable = true;
        } else if (inTable && line.rfind("|", 0) != 0) {
            break;
        }
    }
    return rows;
}

// The man page: ".TP", the codes (".B 4", or .BR 129 ", " 130 ...), then the
// text up to the next .TP or .SH, its font lines' words kept.
std::map<std::string, std::string> manStatuses(const std::string &man)
{
    std::map<std::string, std::string> rows;
    const std::size_t from = man.find(".SH EXIT STATUS");
    if (from == std::string::npos) return rows;
    // Element 0 is the .SH heading itself; the loop below starts at 1, as it would otherwise stop
    // at once.
    std::vector<std::string> lines = linesOf(man.substr(from));
    // A line as roff shows it: .B's arguments joined by spaces, .BR's run
    // together (its quotes keep the spaces inside them).
    auto words = [](const std::string &line) {
        bool together = line.rfind(".BR ", 0) == 0;
        if (!together && line.rfind(".B ", 0) != 0 && line.rfind(".I ", 0) != 0) return line;
        std::vector<std::string> args;
        bool quoted = false;
        std::string arg;
        // The index runs one past the end, where a space is assumed, so that the last argument is
        // stored too.
        for (std::size_t i = line.find(' ') + 1; i <= line.size(); ++i) {
            char c = i < line.size() ? line[i] : ' ';
            // Quotes are not copied; they only keep the spaces between them from ending an
            // argument. The line .BR 129 ", " 130 gives three arguments, run together as "129,
            // 130".
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                if (!arg.empty()) args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        std::string out;
        for (const std::string &a : args)
            out += (out.empty() || together ? "" : " ") + a;
        return out;
    };
    for (std::size_t i = 1; i < lines.size() && lines[i].rfind(".SH", 0) != 0; ++i) {
        if (lines[i] != ".TP" || i + 1 >= lines.size()) continue;
        std::string codes = words(lines[++i]), text;
        // Looks one line ahead and stops before the next .TP or .SH, so the outer loop's own step
        // lands on it and no entry is passed over. The space put before each line also leads the
        // text; plain() removes it.
        while (i + 1 < lines.size() && lines[i + 1] != ".TP" && lines[i + 1].rfind(".SH", 0) != 0)
            text += " " + words(lines[++i]);
        rows[codes] = plain(text);
    }
    return rows;
}

TEST(Copies, ExitStatusesOfTheReadmeAndTheManPageAreTheTable)
{
    const std::map<std::string, std::string> table = tableStatuses();
    for (const auto &[name, copy] : {std::pair{"README.md", readmeStatuses(source("README.md"))},
                                     std::pair{"data/quilldial.1.in", manStatuses(source("data/quilldial.1.in"))}}) {
        // Comparing whole maps catches a missing, an added and a reworded row alike.
        EXPECT_EQ(copy, table) << name << " lists other exit statuses than host/common/exit_status.h";
    }
}

TEST(Copies, TheCopiesCheckDetectsAChangedStatus)
{
    // The check reads what a copy says: a changed row is a difference.
    std::string man = source("data/quilldial.1.in");
    // Must stand in the man page word for word on one line; when the meaning changes there, change
    // it here too. The edit is made to the text in memory, not to the file.
    const std::string row = "Number refused: too long to dial, or nothing to dial.";
    // Stops the test before replace(), which throws when given npos as the position.
    ASSERT_NE(man.find(row), std::string::npos);
    man.replace(man.find(row), row.size(), "Number refused.");
    EXPECT_NE(manStatuses(man), tableStatuses());
    std::string readme = source("README.md");
    const std::string cell = "| 7 | number refused: too long to dial, or nothing to dial |";
    ASSERT_NE(readme.find(cell), std::string::npos);
    readme.replace(readme.find(cell), cell.size(), "| 7 | number refused |");
    EXPECT_NE(readmeStatuses(readme), tableStatuses());
}

// usb/IOUSBServices.h: "#define kIOReturnNoDevice ((IOReturn)0xE0DA0002) /* cause */".
TEST(Copies, StatusCodesOfTheHeaderAreTheList)
{
    // Groups: the name, the value (hexadecimal or a plain 0) and the cause, if a comment follows.
    // Other lines of the header are passed over.
    static const std::regex define(
        R"(^#define (kIO\w+)\s+\(\(IOReturn\)(0x[0-9A-Fa-f]+|0)\)\s*(?:/\* (.*?) \*/)?\s*$)");
    std::size_t seen = 0;
    for (const std::string &line : linesOf(source("usb/IOUSBServices.h"))) {
        std::smatch m;
        if (!std::regex_match(line, m, define)) continue;
        ++seen;
        // The view refers to a temporary string that lives until the end of this statement, long
        // enough for the lookup.
        const qd::usb::StatusInfo *row = qd::usb::findStatus(std::string_view(m[1].str()));
        ASSERT_NE(row, nullptr) << m[1] << " is not in qd/io_status.h";
        // Base 0 lets stoul go by the "0x" prefix and still read a plain 0.
        EXPECT_EQ(row->code, static_cast<std::uint32_t>(std::stoul(m[2], nullptr, 0))) << m[1];
        if (m[3].matched) {
            EXPECT_EQ(row->cause, m[3].str()) << m[1];
        }
    }
    // The loop finds header codes that the list lacks; the count is for the other direction.
    EXPECT_EQ(seen, std::size(qd::usb::kStatuses)) << "qd/io_status.h lists a code usb/IOUSBServices.h lacks";
}

// docs/usb-status.md: "| e0da0002 | `kIOReturnNoDevice` | cause | when |".
TEST(Copies, StatusCodesOfTheDocumentAreTheList)
{
    // The code is eight small hexadecimal digits without "0x". The last column, when, is matched
    // but not compared.
    static const std::regex row(R"(^\| ([0-9a-f]{8}) \| `(kIO\w+)` \| ([^|]*) \|.*$)");
    std::map<std::string, std::string> documented;
    for (const std::string &line : linesOf(source("docs/usb-status.md"))) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        const qd::usb::StatusInfo *known = qd::usb::findStatus(std::string_view(m[2].str()));
        ASSERT_NE(known, nullptr) << m[2] << " is documented but not in qd/io_status.h";
        char code[16];
        // Padded to eight digits as in the document: a code of 0 becomes "00000000".
        std::snprintf(code, sizeof code, "%08x", known->code);
        EXPECT_EQ(m[1].str(), code) << m[2];
        EXPECT_EQ(m[3].str(), known->cause) << m[2];
        documented[m[2]] = m[1];
    }
    // The other direction, by name, so that a failure says which status is undocumented.
    for (const qd::usb::StatusInfo &s : qd::usb::kStatuses)
        EXPECT_TRUE(documented.count(std::string(s.name))) << s.name << " is not in docs/usb-status.md";
}

// The caller gives the format because the documents differ in style: 192 is "0xC0", "0xc0" or
// "c0".
std::string hex(unsigned value, const char *format)
{
    char out[16];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

// Builds each phrase from the header's constants and looks for it in the document, so a constant
// changed on one side only is no longer found.
TEST(Copies, ThePhonesProtocolInTheDocumentsIsTheHeaders)
{
    const std::string out = hex(kCommandRequestType, "0x%02X"), outRequest = hex(kCommandRequest, "0x%02X");
    const std::string in = hex(kReplyRequestType, "0x%02X"), inRequest = hex(kReplyRequest, "0x%02X");
    const std::string notify = hex(QD_NOTIFY_ENDPOINT, "0x%02x");
    const std::string traceOut = "control-out " + hex(kCommandRequestType, "%02x") + " " + hex(kCommandRequest, "%02x");
    const std::string traceIn = "control-in " + hex(kReplyRequestType, "%02x") + " " + hex(kReplyRequest, "%02x");
    const std::string ready(1, static_cast<char>(kReadyByte));
    struct Copy {
        const char *file;
        std::string text;
    };
    // "\\n" is a backslash and an n, as the documents print a newline. The lengths are written by
    // hand: "ATZ" and its newline make 0004, "OK" and its newline 0003.
    for (const Copy &c : {
             Copy{"docs/scenario-format.md", "**Out request** `bmRequestType` " + out + ", `bRequest` " + outRequest},
             Copy{"docs/scenario-format.md", "**In request** `bmRequestType` " + in + ", `bRequest` " + inRequest},
             Copy{"docs/scenario-format.md", "(" + out + "/" + outRequest + ")"},
             Copy{"docs/scenario-format.md", "(" + in + "/" + inRequest + ")"},
             Copy{"docs/scenario-format.md", "| pipe " + std::to_string(kNotifyPipeRef) + " | " + notify},
             Copy{"docs/scenario-format.md", "ready notification `\"" + ready + "\"`"},
             Copy{"docs/usb-status.md", traceOut + " 0000 0000 0004 \"ATZ\\n\""},
             Copy{"docs/usb-status.md", traceIn + " 0000 0000 0003 \"OK\\n\""},
             Copy{"README.md", traceOut + " 0000 0000 000c \"" QD_DIAL_COMMAND_PREFIX "0301234\\n\""},
             Copy{"scenarios/default-phone.json", "\"address\": \"" + notify + "\", \"type\": \"interrupt\""},
         })
        EXPECT_NE(source(c.file).find(c.text), std::string::npos) << c.file << " does not say " << c.text;
}

}  // namespace
