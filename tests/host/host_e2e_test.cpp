// The built quilldial program with the built bundle, run as a user runs it,
// on the simulated phone. The pause recorder is preloaded, so a dial takes
// no real pauses.
#include "dial_pauses.h"
#include "plist_fixtures.h"
#include "plugin_lines.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace printed = qdtest::printed;

namespace fs = std::filesystem;

namespace {

using qdtest::hasLine;
using qdtest::lastLine;
using qdtest::lines;
using qdtest::readFile;
using qdtest::Result;

// What the plug-in writes to standard output for a German number under German rules. Tests compare
// the whole output with it, so one line more or less fails them; where a dial goes wrong later,
// the failure line is expected after it, as in kGermanLines + commandWriteFailed(...).
const std::string kGermanLines = printed::kGermanNumberInGermany;

// The command script at the wire: seven set-up commands and the dial command.
std::vector<std::string> wireCommands(const std::string &dial)
{
    // The length field of the dial request counts the bytes of the whole command: four for "AT1D",
    // the dial string, and one for the line feed. For "0301234" that is 7 + 5 = 12, printed as
    // 000c. Eight bytes hold the four hex digits with room to spare, and snprintf would cut a
    // longer result instead of writing past the end.
    char len[8];
    std::snprintf(len, sizeof len, "%04zx", dial.size() + 5);
    // Each of the set-up lines has its length written out, so a changed command needs its field
    // changed too: "ATZ\n" is 4 bytes, "AT^SGCI=1\n" is 10 (000a), "AT^SAPD=10\n" is 11 (000b).
    // Tests compare the whole vector with the traced lines, so a command that is missing, doubled
    // or out of order fails them, as does one the phone did not accept with status 00000000.
    return {
        "control-out 42 12 0000 0000 0004 \"ATZ\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000a \"AT^SGCI=1\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000a \"AT^SAPD=0\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000b \"AT^SAPD=10\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000a \"AT^SGACI?\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000b \"AT1^SCTP=1\\n\" -> 00000000",
        "control-out 42 12 0000 0000 000a \"AT1+VLS=7\\n\" -> 00000000",
        "control-out 42 12 0000 0000 " + std::string(len) + " \"AT1D" + dial + "\\n\" -> 00000000",
    };
}

// Replaces what the file held, which tests rely on when they write a new Info.plist over a copied
// one or reuse "scenario.json" for the next case. Binary mode and the string's own length keep NUL
// bytes and CR LF pairs as given. The stream closes when the function returns, so a program
// started afterwards reads the full text.
void writeFile(const fs::path &path, const std::string &text)
{
    // Opening for output also truncates, so a shorter text leaves no tail of the longer one before
    // it.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Keeps order and repeats, so comparing the result with a full list also shows that nothing else
// of the kind was written. No match gives an empty vector, which tests use to show that no command
// went out.
std::vector<std::string> linesStarting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    // rfind with position 0 can match at the line's start only, so a prefix that turns up later in
    // a line does not count.
    for (const std::string &l : lines(text))
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Searches the raw text, so the part may run over a line end, as the expected contact rows with
// their "\n" do. An empty part is found in any text.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Gives each test a temporary folder and an environment whose home and data folders lie inside it.
// Runs within one test share that folder, so a setting written by one command is read by the next,
// while another test starts without it. The helpers copy env_ when they are called: a test that
// changes env_ changes the runs it starts afterwards, not those already started.
class Host : public testing::Test {
protected:
    // The folder comes first because the paths in env_ are built from it. If it cannot be made,
    // the ASSERT ends the set-up and googletest skips the test body, so no program is run with
    // paths outside a folder of its own.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qd-host-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        fs::create_directories(work_ / "home");
        // The German locale is what gives tests the rules of DE and the German title unless they
        // say otherwise. XDG_RUNTIME_DIR is left out, so the dial lock goes to the state folder
        // under HOME. The "xdg" folder is named here but not created: tests check that a dry run
        // leaves it missing. UTC is a clock that belongs to no country.
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (work_ / "home").string()},
            {"XDG_DATA_HOME", (work_ / "xdg").string()},
            {"LC_ALL", "de_DE.UTF-8"},
            // The report in English; the plug-in's title in the locale's language.
            {"LANGUAGE", "C"},
            {"TZ", "UTC"},
            {"LD_PRELOAD", QD_TEST_PAUSES},
            {"QDTEST_PAUSES_FILE", (work_ / "pauses").string()},
        };
        qdtest::passSanitizerOptions(env_);
    }
    // Runs after a failed assertion as well. Deleting needs write permission on the folders
    // inside, which is why a test that makes one read-only has to give the permission back before
    // it ends.
    void TearDown() override { fs::remove_all(work_); }

    // Runs the program; an environment value of nullopt removes that variable.
    Result run(const std::vector<std::string> &args, const std::map<std::string, std::optional<std::string>> &extra = {})
    {
        // Works on a copy, so a variable changed or removed for one run is back for the next. With
        // {"XDG_DATA_HOME", nullopt}, for example, this one run sees no such variable, while an
        // empty string would leave it set but empty.
        std::map<std::string, std::string> env = env_;
        for (const auto &[k, v] : extra) {
            if (v) env[k] = *v;
            else env.erase(k);
        }
        qdtest::Run run{QD_TEST_QUILLDIAL, args, env, work_};
        return qdtest::runProgram(run);
    }

    // Starts the program with its output in "<name>.stdout" and "<name>.stderr".
    qdtest::Started start(const std::vector<std::string> &args, const std::string &name)
    {
        // The environment is copied into the run at this point, so the caller may change env_
        // right after starting and affect later programs only. Each program started needs a
        // matching waitProgram, which gives its result.
        qdtest::Run run{QD_TEST_QUILLDIAL, args, env_, work_};
        // Programs that run at the same time need different names, or they would write to the same
        // two output files.
        run.name = name;
        return qdtest::startProgram(run);
    }

    // The path returned is absolute, ready to be put on a command line. Calling it again with the
    // same name overwrites the file, so a loop over scenarios can use one name.
    fs::path file(const std::string &name, const std::string &text)
    {
        fs::path p = work_ / name;
        writeFile(p, text);
        return p;
    }

    // A copy of the built bundle whose Info.plist edit() may change.
    fs::path bundleCopy(const std::function<void(plist_t)> &edit)
    {
        // The place is fixed, and the copying below fails on files that are already there. A test
        // that needs a second copy first removes the "copy" folder, which is the parent of the
        // path returned.
        fs::path dir = work_ / "copy" / "Quilldial.bundle";
        // Making "Contents/Linux" also makes "Contents", which has to exist before Resources can
        // be copied into it, since the recursive copy makes only the last folder of its target.
        fs::create_directories(dir / "Contents" / "Linux");
        fs::copy(fs::path(QD_TEST_BUNDLE) / "Contents" / "Resources", dir / "Contents" / "Resources",
                 fs::copy_options::recursive);
        fs::copy_file(fs::path(QD_TEST_BUNDLE) / "Contents" / "Linux" / "Quilldial", dir / "Contents" / "Linux" / "Quilldial");
        // The list is parsed, changed in memory and written back as XML, so edit() works on nodes
        // and not on text. Even an edit() that does nothing yields a newly written Info.plist with
        // the same content, not a byte copy of the built one.
        std::string xml = readFile(fs::path(QD_TEST_BUNDLE) / "Contents" / "Info.plist");
        plist_t root = nullptr;
        plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        // An ASSERT cannot be used here, because it returns without a value and this function
        // returns a path.
        EXPECT_NE(root, nullptr);
        // edit() borrows the root. Nodes it puts into a dictionary belong to that dictionary from
        // then on and go with plist_free(root), so edit() must not free them, nor keep pointers to
        // them after it returns.
        edit(root);
        char *text = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &text, &length);
        // The text is not treated as NUL-terminated: its length comes from libplist. It is copied
        // into a string before plist_to_xml_free releases it.
        writeFile(dir / "Contents" / "Info.plist", std::string(text, length));
        plist_to_xml_free(text);
        plist_free(root);
        return dir;
    }

    // A member function, so that two tests can run the same race with different environments. It
    // returns void because it uses ASSERT macros, which only leave the function they stand in.
    void writersAndDialsAtOnce();

    // The test's temporary folder. The program also runs in it: a shell command that appends to
    // "traces" is read back from work_ / "traces", and a relative scenario name is looked for
    // here.
    fs::path work_;
    // The base environment of the runs. A test may add to it when start() has to see the change,
    // since start() takes no extra variables as run() does.
    std::map<std::string, std::string> env_;
};

// The plain path through the program, with full trace. Under German rules "+49 30 1234" loses the
// calling code 49 and gets the national prefix 0, giving 0301234. Output, commands on the wire,
// the phone found and the closing line are each checked, so later tests can look at just the part
// they change.
TEST_F(Host, DialsATypedNumber)
{
    Result r = run({"--simulate", "--trace", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, kGermanLines) << r;
    EXPECT_EQ(linesStarting(r.err, "control-out "), wireCommands("0301234")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: found phone 0681:0022 on bus 001, address 002, port 1-2")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    // The pauses were asked for, and recorded rather than slept.
    EXPECT_TRUE(hasLine(readFile(work_ / "pauses"), std::to_string(qdtest::kBeforeDialPause)));
}

// Three spellings of one number, each ending as 0301234. The first has an upper-case scheme,
// hyphens and an extension. The second is a local number whose context "%2B49-30" decodes to
// "+49-30" and goes in front, giving +49301234. The third has slashes around the number and
// encoded spaces. The first and the last leave out the word "dial": a tel: URI can stand in its
// place.
TEST_F(Host, DialsTelUris)
{
    struct Case {
        std::vector<std::string> args;
        // The line expected about a part that was left out; nullptr where no such line is looked
        // for.
        const char *note;
    };
    for (const Case &c : {Case{{"--simulate", "TEL:+49-30-1234;ext=55"}, "quilldial: extension \"55\" left out: it is not dialled"},
                          Case{{"--simulate", "dial", "tel:1234;phone-context=%2B49-30"}, nullptr},
                          Case{{"--simulate", "tel://+49%2030%201234/"}, nullptr}}) {
        Result r = run(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, kGermanLines) << r;
        // Without --trace, the report names each command and reply.
        EXPECT_TRUE(hasLine(r.err, "quilldial: sent \"AT1D0301234\\n\"")) << r;
        EXPECT_TRUE(hasLine(r.err, "quilldial: reply \"OK\\n\"")) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
        if (c.note) {
            EXPECT_TRUE(hasLine(r.err, c.note)) << r;
        }
    }
}

// A link with 65,000 parameters dials at once, its report a few lines long.
TEST_F(Host, ATelUriOfManyParametersGetsAShortReport)
{
    // The size is near the limit for one argument: 15 characters plus 65,000 times two make
    // 130,015 bytes, while Linux with 4 KiB pages takes at most 131,072 for a single argument, its
    // closing NUL included. A few hundred more parameters and the program could not be started at
    // all.
    std::string uri = "tel:+49-30-1234";
    for (int i = 0; i < 65000; ++i)
        uri += ";a";
    Result r = run({"--simulate", uri});
    // Failure messages here print only the first 2000 bytes, because a report that did grow with
    // the link would flood the test log.
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    std::vector<std::string> err = lines(r.err);
    // The bound leaves room for the ordinary lines of a dial. Of the 65,000 parameters, ten are
    // named one by one and one more line counts the other 64,990.
    EXPECT_LT(err.size(), 40u) << r.err.substr(0, 2000);
    EXPECT_EQ(linesStarting(r.err, "quilldial: parameter \"a\" left out").size(), 10u);
    EXPECT_TRUE(hasLine(r.err, "quilldial: and 64,990 more parameters left out: they are not dialled"))
        << r.err.substr(0, 2000);
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r.err.substr(0, 2000);
}

// The tel: links the desktop's contacts programs hand to the tel: handler, as
// they make them from the numbers they store, and what a German user's phone
// dials: Evolution's preview drops the spaces and keeps a "(0)" (from "+49
// (0)89 1234567"), KAddressBook keeps only digits and "+" and so merges an
// extension into the number (from "+49 30 1234 x 99"); the stored value itself,
// as the Evolution module passes it, keeps the extension out.
TEST_F(Host, DialsTheTelLinksOfDesktopContactsPrograms)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;   // the plug-in's lines
        std::string dial;  // what the phone got
        const char *note;  // a line of standard error, or nullptr
    };
    // The expected lines for a number that still has its 0 after the calling code: "+490891234567"
    // without 49 is 0891234567, which already starts with the national prefix, so no second 0 is
    // put in front and the plug-in's lines differ from kGermanLines.
    const std::string national = printed::kIddPrefix + printed::kIddLocalCall;
    // The second case shows the cost of a merged extension: the digits 99 have become part of
    // "+4930123499", nothing marks them any more, and 030123499 is dialled. In the last case the
    // stored text still has its "x", so 99 is reported on both streams and 0301234 is dialled.
    for (const Case &c : {
             Case{{"tel:+490891234567"}, national, "0891234567", nullptr},
             Case{{"tel:+4930123499"}, kGermanLines, "030123499", nullptr},
             Case{{"tel:+49301234"}, kGermanLines, "0301234", nullptr},
             Case{{"--contact-name", "Erika Mustermann", "--label", "work", "dial", "--", "+49 30 1234 x 99"},
                  printed::extensionLeftOut("99") + kGermanLines,
                  "0301234",
                  "quilldial: extension \"99\" left out: it is not dialled"},
         }) {
        // The case's words follow the common options, so a case may bring options of its own. Its
        // "--" ends the options, after which the next word can only be the number.
        std::vector<std::string> args = {"--simulate", "--trace"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(linesStarting(r.err, "control-out "), wireCommands(c.dial)) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled " + c.dial) << r;
        if (c.note) {
            EXPECT_TRUE(hasLine(r.err, c.note)) << r;
        }
    }
}

// `actions --json`: what the action does on each value, for a contacts
// program's menus, in the plug-in's words and the user's language.
TEST_F(Host, ActionsTellWhatEachValueDials)
{
    // Seventy digits after the calling code, beyond what the plug-in accepts. It is put last so
    // that the test also shows the earlier answers are unharmed by a refusal.
    const std::string tooLong = "+49 " + std::string(70, '1');
    // Five values in one call. Their answers are expected in the same order, so the index into
    // "actions" is the position on the command line, and a refused value keeps its place in the
    // array.
    Result r = run(
        {"actions", "--json", "+49 30 1234", "tel:+49-30-1234;ext=55", "Tel. privat 0171 555", "Zentrale", tooLong});
    // An ASSERT, because the parser below throws on output that is not JSON, which would hide the
    // program's own message.
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    nlohmann::json answer = nlohmann::json::parse(r.out);
    const nlohmann::json &a = answer.at("actions");
    ASSERT_EQ(a.size(), 5u) << r.out;
    // "enabled" is true for each value, the two that cannot be dialled included; whether a value
    // can be dialled is told by "offered". The title is German although LANGUAGE is "C", since it
    // follows the locale and not the report's language.
    for (const nlohmann::json &one : a) {
        EXPECT_EQ(one.at("title"), "Mit Quilldial wählen") << one;
        EXPECT_EQ(one.at("enabled"), true) << one;
    }
    EXPECT_EQ(a[0].at("number"), "+49 30 1234");
    EXPECT_EQ(a[0].at("dials"), "0301234");
    EXPECT_EQ(a[0].at("offered"), true);
    EXPECT_FALSE(a[0].contains("reason"));
    // A tel: URI is read as a dial reads it: its extension is a note.
    EXPECT_EQ(a[1].at("number"), "+49301234");
    EXPECT_EQ(a[1].at("dials"), "0301234");
    EXPECT_EQ(a[1].at("notes"), nlohmann::json::array({"extension \"55\" left out: it is not dialled"}));
    // "Tel. privat 0171 555" holds digits as well as words: the words are named in a note and the
    // digits are dialled. "Zentrale" has no digits at all, so it is not offered and gets a reason
    // but no "dials" key.
    EXPECT_EQ(a[2].at("dials"), "0171555");
    EXPECT_EQ(a[2].at("notes"), nlohmann::json::array({"letters \"Tel\", \"privat\" left out: they are not dialled"}));
    EXPECT_EQ(a[3].at("offered"), false);
    EXPECT_EQ(a[3].at("reason"), "nothing to dial");
    EXPECT_FALSE(a[3].contains("dials"));
    // Refused: the plug-in's own line is the reason.
    EXPECT_EQ(a[4].at("number"), tooLong);
    EXPECT_EQ(a[4].at("offered"), false);
    EXPECT_EQ(a[4].at("reason"), "Phone number is too long to dial");
    EXPECT_EQ(a[4].at("refusal"), "Phone number is too long to dial");
    // Nothing touched a phone: no pause was asked for.
    EXPECT_EQ(readFile(work_ / "pauses"), "");
}

TEST_F(Host, ActionsOfTheContactsOfAVCard)
{
    // The first card has one number for each rule: a plain work number, a fax, a preferred mobile
    // number that is not first in the list, and one with an extension. The second card has no
    // number, to show that such a contact is still listed.
    fs::path card = file("erika.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Erika Mustermann\n"
                                      "TEL;TYPE=WORK,VOICE:+49 30 1234\n"
                                      "TEL;TYPE=WORK,FAX:+49 30 9999\n"
                                      "TEL;TYPE=CELL,PREF:0171 5551234\n"
                                      "TEL;TYPE=HOME:+49 30 1234 x 99\n"
                                      "END:VCARD\n"
                                      "BEGIN:VCARD\nVERSION:3.0\nFN:Max\nEND:VCARD\n");
    // The user's country is Germany, the desktop in English.
    Result set = run({"country", "set", "DE"});
    ASSERT_EQ(set.status, 0) << set;
    // From standard input, as the Evolution module gives it, and from the file.
    for (bool input : {true, false}) {
        // "-" as the file name makes the program read standard input, which how.input connects to
        // the same card. Both ways have to give the same answer, so the checks are shared.
        qdtest::Run how{QD_TEST_QUILLDIAL, {"actions", "--json", "--vcard", input ? "-" : card.string()}, env_, work_};
        if (input) how.input = card;
        how.env["LC_ALL"] = "C.UTF-8";
        Result r = qdtest::runProgram(how);
        SCOPED_TRACE(input ? "standard input" : "file");
        ASSERT_EQ(r.status, 0) << r;
        nlohmann::json answer = nlohmann::json::parse(r.out);
        const nlohmann::json &contacts = answer.at("contacts");
        ASSERT_EQ(contacts.size(), 2u) << r.out;
        EXPECT_EQ(contacts[0].at("name"), "Erika Mustermann");
        const nlohmann::json &a = contacts[0].at("actions");
        ASSERT_EQ(a.size(), 4u) << r.out;
        EXPECT_EQ(a[0].at("title"), "Dial with Quilldial");
        EXPECT_EQ(a[0].at("label"), "work");
        EXPECT_EQ(a[0].at("offered"), true);
        // The first voice number is not marked, because the third one carries PREF. The "default"
        // key is absent here, not false.
        EXPECT_FALSE(a[0].contains("default"));
        // A fax number is not offered, though the plug-in would dial it.
        EXPECT_EQ(a[1].at("label"), "work fax");
        EXPECT_EQ(a[1].at("kind"), "fax");
        EXPECT_EQ(a[1].at("offered"), false);
        EXPECT_EQ(a[1].at("reason"), "a fax number");
        // "dials" is filled in although "offered" is false: a caller can still show what the fax
        // number would dial.
        EXPECT_EQ(a[1].at("dials"), "0309999");
        // The preferred number is the contact's default.
        EXPECT_EQ(a[2].at("label"), "mobile");
        EXPECT_EQ(a[2].at("preference"), 1);
        EXPECT_EQ(a[2].at("default"), true);
        EXPECT_EQ(a[2].at("dials"), "01715551234");
        EXPECT_EQ(a[3].at("dials"), "0301234");
        EXPECT_EQ(a[3].at("notes"), nlohmann::json::array({"extension \"99\" left out: it is not dialled"}));
        EXPECT_EQ(contacts[1].at("name"), "Max");
        // An empty array and not a missing key, so a caller can loop over "actions" without asking
        // first.
        EXPECT_EQ(contacts[1].at("actions"), nlohmann::json::array());
    }
}

TEST_F(Host, ActionsAndTheDialsNameAndLabelRefuseWhatTheyCannotUse)
{
    // A card that is never closed by END:VCARD. It serves two cases: alone it is a damaged input
    // with status 2, while next to a number the command line itself is wrong and status 1 comes
    // first.
    fs::path broken = file("broken.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Erika\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        // Empty where the message is not compared, only the status and the empty standard output.
        std::string last;  // the last line of standard error
    };
    // Status 1 is for a command line that makes no sense and ends with the pointer to --help;
    // status 2 is for a value or file that cannot be used. In the case with "\xff" the first
    // number is good, so the empty output shows that no answer is printed until each value has
    // been read.
    for (const Case &c : {
             Case{{"actions", "+49 30 1234"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"actions", "--json"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"actions", "--json", "--vcard", broken.string(), "+49 30 1234"},
                  1,
                  "Try 'quilldial --help' for more information."},
             Case{{"--notify", "actions", "--json", "1"}, 1, "Try 'quilldial --help' for more information."},
             // What it shows is what a dial does, with the user's own settings.
             Case{{"--country", "US", "actions", "--json", "1"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"--json", "dial", "1"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"--label", "work", "actions", "--json", "1"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"--contact-name", "Erika", "dial", "--contacts", "x.vcf", "Erika"},
                  1,
                  "Try 'quilldial --help' for more information."},
             Case{{"--contact-name=", "dial", "1"}, 1, "Try 'quilldial --help' for more information."},
             Case{{"actions", "--json", "+49 30 1234", "\xff"}, 2, "quilldial: the number is not UTF-8 text"},
             Case{{"actions", "--json", "tel:"}, 2, ""},
             Case{{"actions", "--json", "--vcard", broken.string()}, 2, ""},
             Case{{"actions", "--json", "--vcard", (work_ / "none.vcf").string()}, 2, ""},
         }) {
        Result r = run(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, c.status) << r;
        // Nothing half-written on standard output.
        EXPECT_EQ(r.out, "") << r;
        if (!c.last.empty()) {
            EXPECT_EQ(lastLine(r.err), c.last) << r;
        }
    }
}

// The dial of a contacts program names the number's label it shows (the
// notifications test has the contact's name).
TEST_F(Host, DialNamesTheLabelGiven)
{
    // The label comes back in brackets after the number in the report. It does not change what is
    // dialled.
    Result r =
        run({"--simulate", "--contact-name", "Erika Mustermann", "--label", "work", "dial", "--", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: choosing \"Mit Quilldial wählen\" on \"+49 30 1234\" (work)")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
}

TEST_F(Host, DialsNumbersAsPeopleStoreThem)
{
    // One row for each way of writing a number. The locale gives the country whose rules apply,
    // and the note is the line that tells what was left out.
    struct Case {
        const char *locale;
        std::string number;
        std::string dial;  // empty: refused, nothing to dial
        std::string note;  // a line of standard error, or empty
    };
    // Both endings begin with the closing quotation mark of the quoted text, so a row adds only
    // the text itself: "extension \"456" + ext.
    const std::string ext = "\" left out: it is not dialled";
    const std::string letters = "\" left out: they are not dialled";
    // Letters count as digits in numbers like "0800 FLOWERS", where FLOWERS becomes 3569377 on the
    // keypad, but "privat" after a full number is left out, and FLOWERS alone is refused. A trunk
    // prefix written after a calling code goes: "+44 020 7946 0000" gives 0044 2079460000, "+36
    // (06)1 234 5678" gives 0036 12345678. Service codes such as "*100#" pass unchanged. Sixty
    // trailing spaces do not make a number too long.
    for (const Case &c : {
             Case{"de_DE", "+44 2034567890x456", "00442034567890", "quilldial: extension \"456" + ext},
             Case{"de_DE", "030 1234 ext. 99", "0301234", "quilldial: extension \"99" + ext},
             Case{"en_US", "(800) 901-3355 x 7246433", "18009013355", "quilldial: extension \"7246433" + ext},
             Case{"ru_RU", "8 (423) 202-25-11, \xD0\xB4\xD0\xBE\xD0\xB1. 100", "84232022511",
                  "quilldial: extension \"100" + ext},
             Case{"de_DE", "03 3316005 #3456", "033316005", "quilldial: extension \"3456" + ext},
             Case{"de_DE", "0800 FLOWERS", "08003569377", ""},
             Case{"de_DE", "+1-800-LAWYERS", "0018005299377", ""},
             Case{"en_US", "1 800 ELEPHANT", "180035374268", ""},
             Case{"en_US", "1-800-flowers", "18003569377", ""},
             Case{"en_US", "1-800-Flowers", "18003569377", ""},
             Case{"de_DE", "+49 30 1234 privat", "0301234", "quilldial: letters \"privat" + letters},
             Case{"de_DE", "030 1234 (home), mobile", "0301234", "quilldial: letters \"home\", \"mobile" + letters},
             Case{"de_DE", "FLOWERS", "", "quilldial: letters \"FLOWERS" + letters},
             Case{"de_DE", "*100#", "*100#", ""},
             Case{"de_DE", "#31#030 1234", "#31#0301234", ""},
             Case{"de_DE", "tel:*31#0301234", "*31#0301234", ""},
             Case{"de_DE", "(+49) 30 1234", "0301234", ""},
             Case{"de_DE", " +49 30 1234", "0301234", ""},
             Case{"de_DE", "\t+49 30 1234", "0301234", ""},
             Case{"de_DE", "+49 30 1234" + std::string(60, ' '), "0301234", ""},
             Case{"de_DE", "+", "", ""},
             Case{"en_US", "(212) 555-1234", "12125551234", ""},
             Case{"en_US", "(800) 212-3456", "18002123456", ""},
             Case{"de_DE", "+44 020 7946 0000", "00442079460000", ""},
             Case{"de_DE", "+7 (8)301 123-45-67", "0073011234567", ""},
             Case{"de_DE", "+36 (06)1 234 5678", "003612345678", ""},
             Case{"de_DE", "tel:03-331-6005;phone-context=+64", "006433316005", ""},
             Case{"de_DE", "tel:+44-2034567890;ext=456", "00442034567890", "quilldial: extension \"456" + ext},
         }) {
        // The brackets matter: a char pointer cannot be added to a literal, so the literal is
        // first joined to the std::string and the pointer to the result.
        SCOPED_TRACE(c.locale + (" " + c.number));
        Result r = run({"--simulate", "--trace", "dial", c.number}, {{"LC_ALL", std::string(c.locale) + ".UTF-8"}});
        // An empty dial string in the row means a refusal. The status is 7 and the trace shows no
        // request to the phone; a note may still be there, as for FLOWERS, whose letters are named
        // before the refusal.
        if (c.dial.empty()) {
            EXPECT_EQ(r.status, 7) << r;
            EXPECT_EQ(lastLine(r.err), "quilldial: number refused: nothing to dial") << r;
            EXPECT_TRUE(linesStarting(r.err, "control-out ").empty()) << r;
            if (!c.note.empty()) {
                EXPECT_TRUE(hasLine(r.err, c.note)) << r;
            }
            continue;
        }
        EXPECT_EQ(r.status, 0) << r;
        // Comparing the last command is enough here, since the set-up commands do not depend on
        // the number.
        EXPECT_EQ(linesStarting(r.err, "control-out ").back(), wireCommands(c.dial).back()) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled " + c.dial) << r;
        if (!c.note.empty()) {
            EXPECT_TRUE(hasLine(r.err, c.note)) << r;
        } else {
            // Rows without a note must not mention anything left out, which catches a number that
            // was read differently but happens to give the same digits.
            EXPECT_EQ(r.err.find("left out"), std::string::npos) << r;
        }
    }
    // A dry run and the listing say it too.
    Result r = run({"--dry-run", "dial", "030 1234 ext. 99"});
    EXPECT_EQ(r.err, "quilldial: choosing \"Mit Quilldial w\xC3\xA4hlen\" on \"030 1234 ext. 99\"\n"
                     "quilldial: extension \"99\" left out: it is not dialled\n"
                     "quilldial: country DE, from LC_ALL=de_DE.UTF-8: calling code 49, international prefix 00, "
                     "national prefix 0\n"
                     "quilldial: dry run: the plug-in would dial 0301234; nothing was dialled\n")
        << r;
    EXPECT_EQ(r.out, printed::extensionLeftOut("99")) << r;
    // The listing takes the same number from a card and puts the note on its own indented line
    // under the number.
    fs::path vcf =
        file("ext.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erika\r\nTEL;TYPE=work:030 1234 x 99\r\nEND:VCARD\r\n");
    r = run({"contacts", vcf.string()});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(contains(r.out, "030 1234 x 99  Mit Quilldial w\xC3\xA4hlen: dials 0301234\n"
                                "        extension \"99\" left out: it is not dialled\n"))
        << r;
}

const char kContacts[] = "BEGIN:VCARD\r\n"
                         "VERSION:3.0\r\n"
                         "N:Mustermann;Erika;;;\r\n"
                         "FN:Erika Mustermann\r\n"
                         "TEL;TYPE=work,voice:+49 30 1234\r\n"
                         "TEL;TYPE=CELL:+49 170 \r\n"
                         " 1234567\r\n"
                         "END:VCARD\r\n"
                         "BEGIN:VCARD\r\n"
                         "VERSION:2.1\r\n"
                         "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Erik\r\n"
                         "TEL;HOME:+1 212 555 1234\r\n"
                         "END:VCARD\r\n";

// A part of the name is enough to choose the contact when it fits just one, and the word after it
// is the position of the number, counted from 1. The second number dials 01701234567, which also
// shows that the folded line was joined correctly.
TEST_F(Host, DialsAContactFromAVCardFile)
{
    fs::path vcf = file("contacts.vcf", kContacts);
    Result r = run({"--simulate", "--trace", "dial", "--contacts", vcf.string(), "mustermann", "2"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, kGermanLines) << r;
    EXPECT_EQ(linesStarting(r.err, "control-out "), wireCommands("01701234567")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 01701234567") << r;

    // The whole name, in another letter case, and the first number by default.
    r = run({"--simulate", "--trace", "dial", "--contacts", vcf.string(), "ERIK MÜLLER"});
    EXPECT_EQ(r.status, 0) << r;
    // An American number under German rules gets the international prefix: 00 and 12125551234. The
    // plug-in writes fewer lines than for a German number, since nothing is turned into a national
    // call.
    EXPECT_EQ(r.out, printed::kIddPrefix) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0012125551234") << r;
}

TEST_F(Host, DialsThePreferredVoiceNumberAndNeverAFaxByDefault)
{
    // The first contact has its fax first and its preferred number last, so neither "the first
    // number" nor "the first voice number" would give the right default. The second has no voice
    // number at all, and its fax even carries PREF.
    fs::path vcf = file("numbers.vcf", "BEGIN:VCARD\nVERSION:4.0\nFN:Jürgen Weiß\n"
                                       "TEL;TYPE=fax:+49 30 1111\n"
                                       "TEL;TYPE=work:+49 30 2222\n"
                                       "TEL;TYPE=cell;PREF=1:+49 30 3333\n"
                                       "END:VCARD\n"
                                       "BEGIN:VCARD\nVERSION:2.1\nFN:Fax Only\n"
                                       "TEL;WORK;FAX;PREF:+49 30 4444\n"
                                       "TEL;PAGER:+49 30 5555\n"
                                       "END:VCARD\n");
    const std::string v = vcf.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *last;
    };
    // Names are compared without regard to case and accents, and "WEISS" finds "Weiß". For "fax
    // only" without a number the program lists the choices and ends with status 2; with "1" the
    // fax is dialled, because the user named it.
    for (const Case &c : {
             // Without N: the preferred voice number; the name without its accents.
             Case{{"jurgen"}, 0, "quilldial: dialled 0303333"},
             Case{{"JÜRGEN WEISS", "1"}, 0, "quilldial: dialled 0301111"},
             // Only fax and pager numbers: none is dialled unless named.
             Case{{"fax only"}, 2, "quilldial:    2  pager  +49 30 5555"},
             Case{{"fax only", "1"}, 0, "quilldial: dialled 0304444"},
         }) {
        std::vector<std::string> args = {"--simulate", "dial", "--contacts", v};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(lastLine(r.err), c.last) << r;
    }
    // Without --contacts pointing at a voice number the message says why nothing was chosen and
    // lists each number with its position, so the user can repeat the command with N.
    Result r = run({"--simulate", "dial", "--contacts", v, "fax only"});
    EXPECT_TRUE(hasLine(r.err, "quilldial: Fax Only has no voice number to dial without N; give the number N:")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial:    1  work fax  +49 30 4444")) << r;
    r = run({"contacts", v});
    // The star stands before number 3 and not before the fax, so the listing marks the same number
    // that the dial above chose.
    EXPECT_TRUE(contains(r.out, "   1  fax       +49 30 1111  Mit Quilldial wählen: dials 0301111\n")) << r;
    EXPECT_TRUE(contains(r.out, " * 3  mobile    +49 30 3333  Mit Quilldial wählen: dials 0303333\n")) << r;
}

TEST_F(Host, ListsContactsWithWhatEachNumberDials)
{
    // The expected text is compared whole, so it also fixes the layout: the numbers of one contact
    // are padded to the longest of them, and the dial strings line up.
    fs::path vcf = file("contacts.vcf", kContacts);
    // No --simulate: the listing runs on an empty simulated bus all the same.
    Result r = run({"contacts", vcf.string()});
    EXPECT_EQ(r.status, 0) << r;
    // "*" marks the number dialled when none is named.
    EXPECT_EQ(r.out, "Erika Mustermann\n"
                     " * 1  work      +49 30 1234      Mit Quilldial wählen: dials 0301234\n"
                     "   2  mobile    +49 170 1234567  Mit Quilldial wählen: dials 01701234567\n"
                     "Erik Müller\n"
                     " * 1  home      +1 212 555 1234  Mit Quilldial wählen: dials 0012125551234\n")
        << r;
    // The same file under American rules: the title is English, and the German number now needs
    // the international prefix, 011 and 49301234.
    r = run({"contacts", vcf.string()}, {{"LC_ALL", "en_US.UTF-8"}});
    EXPECT_TRUE(contains(r.out, "+49 30 1234      Dial with Quilldial: dials 01149301234\n")) << r;

    // A listing that cannot be written is a failure.
    std::map<std::string, std::string> env = env_;
    // The shell is there only to send standard output to /dev/full, where each write fails for
    // lack of space. The program and the file are passed as $0 and $1, so no quoting is needed,
    // and exec makes the shell's exit status the program's own.
    qdtest::Run full{"/bin/sh", {"-c", std::string("exec \"$0\" contacts \"$1\" >/dev/full"), QD_TEST_QUILLDIAL, vcf.string()},
                     env, work_};
    r = qdtest::runProgram(full);
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: cannot write the list to standard output: No space left on device") << r;
}

TEST_F(Host, ListsADamagedFileSayingWhatWasMendedAndEscapingWhatCouldActOnATerminal)
{
    fs::path vcf = file("damaged.vcf", "BEGIN:VCARD\r\nVERSION:2.1\r\n"
                                       "FN:Eve \x1b]0;owned\x07 \xC2\x9B"
                                       "2J\r\n"
                                       "ORG;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=28\r\n"
                                       "TEL;ENCODING=QUOTED-PRINTABLE:030=001234\r\n"
                                       "TEL;VALUE=uri:sip:eve@example.com\r\n"
                                       "TEL;WORK:+49 30 1234\r\n"
                                       "END:VCARD\r\n");
    Result r = run({"contacts", vcf.string()});
    EXPECT_EQ(r.status, 0) << r;
    const std::string v = vcf.string();
    // The damaged number keeps position 1, but the star goes to number 2, the first that can be
    // dialled. The sip: address was dropped while reading, so it takes no position.
    EXPECT_EQ(r.out, "Eve \\x1b]0;owned\\x07 \\u{9b}2J\n"
                     "   1  other     030\\x001234  Mit Quilldial wählen: cannot be dialled: " +
                         v +
                         ":5: the number holds the control character \\x00\n"
                         " * 2  work      +49 30 1234  Mit Quilldial wählen: dials 0301234\n")
        << r;
    EXPECT_EQ(r.err, "quilldial: " + v +
                         ":4: ORG: bytes that are not UTF-8 text were replaced\n"
                         "quilldial: " +
                         v + ":6: TEL \"sip:eve@example.com\" is not a phone number but a sip: address; left out\n")
        << r;

    // Chosen by name, its own lines escaped too; the damaged number is refused.
    r = run({"--simulate", "dial", "--contacts", v, "eve", "1"});
    // Naming the damaged number ends with status 2, while leaving the number out picks number 2
    // and dials. The damage thus blocks one number and not the contact.
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: number 1 of Eve \\x1b]0;owned\\x07 \\u{9b}2J cannot be dialled: " + v +
                                   ":5: the number holds the control character \\x00")
        << r;
    r = run({"--simulate", "dial", "--contacts", v, "eve"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: contact Eve \\x1b]0;owned\\x07 \\u{9b}2J, number 2")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    // No raw escape character may be left anywhere in the report, whatever line it came from.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;
}

TEST_F(Host, OffersEveryNumberOfACardWithMoreThan65536)
{
    // The plug-in reads a chosen position as 16 bits: each number must still
    // dial itself, in the list as when it is chosen by N.
    std::string text = "BEGIN:VCARD\nVERSION:3.0\nFN:Many Numbers\n";
    // Number N of the card is 99999 + N, so a wrong position shows in the digits. Cut to 16 bits,
    // position 65537 would be 1 and give 030100000 where 030165536 is expected.
    for (int i = 0; i < 70000; ++i)
        text += "TEL:+49 30 " + std::to_string(100000 + i) + "\n";
    text += "END:VCARD\n";
    fs::path vcf = file("many.vcf", text);
    Result r = run({"contacts", vcf.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    // One line for the name and one for each number, so out[n] is the number at position n.
    ASSERT_EQ(out.size(), 70001u);
    EXPECT_EQ(out[65536], "  65536  other     +49 30 165535  Mit Quilldial wählen: dials 030165535");
    EXPECT_EQ(out[65537], "  65537  other     +49 30 165536  Mit Quilldial wählen: dials 030165536");
    EXPECT_EQ(out[70000], "  70000  other     +49 30 169999  Mit Quilldial wählen: dials 030169999");
    // The second way in, by position on the command line, has to give the same number as row 65537
    // of the listing.
    r = run({"--dry-run", "dial", "--contacts", vcf.string(), "many", "65537"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 030165536; nothing was dialled");
}

// Contacts with few numbers and one with more than the listing keeps at
// once, in turn: each is listed whole, in its place, the preferred number marked.
TEST_F(Host, ListsSmallAndLargeContactsInTurn)
{
    // FN comes after the numbers, so the name is not known while they are being read, although the
    // listing prints it first. "preferred" counts from 0 and -1 marks none: with 299, the number
    // listed as 300 gets the star.
    auto card = [](const std::string &name, int numbers, int preferred) {
        std::string text = "BEGIN:VCARD\nVERSION:3.0\n";
        for (int i = 0; i < numbers; ++i)
            text += std::string("TEL") + (i == preferred ? ";TYPE=pref" : "") + ":+49 30 " + std::to_string(1000 + i) +
                    "\n";
        return text + "FN:" + name + "\nEND:VCARD\n";
    };
    // Sizes 300 and 257 are the large ones, between contacts of two, one and three numbers, so
    // that anything left over from a large contact would turn up in the small one after it. Bert's
    // preferred number is his last and Dora's her first.
    fs::path vcf = file("turns.vcf", card("Anna", 2, 1) + card("Bert", 300, 299) + card("Carl", 1, -1) +
                                         card("Dora", 257, 0) + card("Emil", 3, -1));
    Result r = run({"contacts", vcf.string()});
    EXPECT_EQ(r.status, 0) << r;
    const std::vector<std::string> out = lines(r.out);
    // Five names and 563 numbers make 568 lines. The fixed positions below follow from that: Anna
    // at 0, Bert at 3 with his 300 numbers up to 303, Carl at 304, Dora at 306 with hers up to
    // 563, Emil at 564.
    ASSERT_EQ(out.size(), 5u + 2 + 300 + 1 + 257 + 3) << r.out;
    EXPECT_EQ(out[0], "Anna");
    EXPECT_EQ(out[2].substr(0, 5), " * 2 ") << out[2];
    EXPECT_EQ(out[3], "Bert");
    EXPECT_EQ(out[4].substr(0, 6), "   1  ") << out[4];
    EXPECT_EQ(out[303].substr(0, 6), " *300 ") << out[303];
    EXPECT_NE(out[303].find("+49 30 1299"), std::string::npos) << out[303];
    EXPECT_EQ(out[304], "Carl");
    EXPECT_EQ(out[306], "Dora");
    EXPECT_EQ(out[307].substr(0, 6), " * 1  ") << out[307];
    EXPECT_NE(out[563].find("+49 30 1256"), std::string::npos) << out[563];
    EXPECT_EQ(out[564], "Emil");
    EXPECT_NE(out[567].find("+49 30 1002"), std::string::npos) << out[567];
}

// A contact of many numbers is never whole in memory: a message that lists
// its numbers names the first 50 and counts the rest, and its list is read
// from a pipe as from a file.
TEST_F(Host, AContactOfManyNumbersIsListedInPart)
{
    // A thousand fax numbers with the name at the end. As none is a voice number, a dial without a
    // position has no default and must list them.
    std::string text = "BEGIN:VCARD\nVERSION:3.0\n";
    for (int i = 0; i < 1000; ++i)
        text += "TEL;TYPE=fax:+49 30 " + std::to_string(100000 + i) + "\n";
    text += "FN:Many Faxes\nEND:VCARD\n";
    fs::path vcf = file("many.vcf", text);
    // Two ways to get the list: a position beyond the last number, and no position where there is
    // no default. Both print one heading, 50 numbers and the count of the other 950, so 52 lines.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"many", "5000"}, {"many"}}) {
        std::vector<std::string> words{"-n", "dial", "--contacts", vcf.string()};
        words.insert(words.end(), args.begin(), args.end());
        Result r = run(words);
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 2000);
        std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 52u) << r.err.substr(0, 2000);
        EXPECT_EQ(err[1], "quilldial:    1  fax  +49 30 100000");
        EXPECT_EQ(err[50], "quilldial:   50  fax  +49 30 100049");
        EXPECT_EQ(err[51], "quilldial:   and 950 more");
    }
    // A position past the 50 shown is still valid: number 1000 is 100000 + 999.
    Result r = run({"-n", "dial", "--contacts", vcf.string(), "many", "1000"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 030100999; nothing was dialled") << r;

    // From a pipe: read once, one contact at a time.
    fs::path fifo = work_ / "contacts.fifo";
    // A named pipe can be read only once and has no size or position, so a program that opened the
    // file twice or went back in it would fail here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer is a process of its own because opening a pipe for writing blocks until a reader
    // opens it. The test can therefore start the program afterwards without having to time the
    // two.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open(fifo.c_str(), O_WRONLY);
        size_t done = 0;
        // write may take only part of the text, so the loop goes on from where it stopped.
        while (fd >= 0 && done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) _exit(1);
            done += size_t(n);
        }
        // _exit, not exit or return: the child is a copy of the test process and must not run its
        // exit handlers, write out its buffers again or go on into the next tests.
        _exit(fd >= 0 ? 0 : 1);
    }
    r = run({"contacts", fifo.string()});
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 1001u);
    EXPECT_EQ(out[0], "Many Faxes");
    EXPECT_EQ(out[1000], "  1000  fax       +49 30 100999  Mit Quilldial wählen: dials 030100999");
    // The listing read from the pipe has to equal the one read from the file, line for line.
    EXPECT_EQ(lines(run({"contacts", vcf.string()}).out), out);
}

// Each way of not finding one number gives status 2, nothing on standard output and a message that
// helps to choose: the contacts that match, the contacts there are, or the numbers of the contact.
TEST_F(Host, RefusesAContactItCannotChooseAndAMalformedFile)
{
    fs::path vcf = file("contacts.vcf", kContacts);
    fs::path bad = file("bad.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN Erika\nEND:VCARD\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> err;  // lines expected on standard error
    };
    const std::string v = vcf.string();
    for (const Case &c : {
             Case{{"dial", "--contacts", v, "erik"},
                  {"quilldial: \"erik\" is ambiguous: it matches 2 contacts:",
                   "quilldial:   Erika Mustermann (" + v + ":1)", "quilldial:   Erik Müller (" + v + ":9)"}},
             Case{{"dial", "--contacts", v, "Gabi"},
                  {"quilldial: no contact in " + v + " matches \"Gabi\"; the contacts are:",
                   "quilldial:   Erika Mustermann (" + v + ":1)"}},
             Case{{"dial", "--contacts", v, "erika", "3"},
                  {"quilldial: number 3 is not one of Erika Mustermann's phone numbers:",
                   "quilldial:  * 1  work  +49 30 1234", "quilldial:    2  mobile  +49 170 1234567"}},
             Case{{"dial", "--contacts", v, "erika", "x"}, {"quilldial: number x is not one of Erika Mustermann's phone numbers:"}},
             Case{{"dial", "--contacts", bad.string(), "erika"},
                  {"quilldial: " + bad.string() + ":3: expected a property NAME:value, found \"FN Erika\""}},
             Case{{"contacts", bad.string()}, {"quilldial: " + bad.string() + ":3: expected a property NAME:value, found \"FN Erika\""}},
             Case{{"contacts", (work_ / "none.vcf").string()},
                  {"quilldial: " + (work_ / "none.vcf").string() + ": cannot read: No such file or directory"}},
         }) {
        Result r = run(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(r.out, "") << r;
        for (const std::string &l : c.err) EXPECT_TRUE(hasLine(r.err, l)) << l << "\n" << r;
    }
}

// One scenario for each stage at which a dial can end: no phone, no permission, interface in use,
// no ready notification, a command not accepted, a reply not read, and a reply that says no. The
// exit status tells them apart: 4 for no phone, 5 for no permission, 6 for a dial that failed.
TEST_F(Host, ReportsEachOutcomeOfAPhoneThatDoesNotDial)
{
    struct Case {
        const char *name;
        std::string scenario;
        int status;
        std::string out;  // after the rewriting's lines
        std::string closing;
        // Text that must not occur in the report or the trace, which shows the dial stopped at the
        // failure. It is nullptr where the dial command itself had already gone out.
        const char *notSent;  // a command that must not reach the phone
    };
    // "nth": 8 stalls the eighth reply, and as there are seven set-up commands that is the reply
    // to the dial command. The silent phone has realTimeouts off, so its missing answer costs no
    // real waiting; the test of a second signal leaves that key out because it wants the wait.
    for (const Case &c : {
             Case{"stall", R"({"devices": [{"phone": {"stalls": [{"request": "out", "command": "AT^SAPD=0"}]}}]})", 6,
                  printed::commandWriteFailed("e0da0006"),
                  "quilldial: dial failed at \"AT^SAPD=0\\n\": the phone stalled the request (e0da0006)", "AT^SAPD=10"},
             Case{
                 "silent", R"({"devices": [{"realTimeouts": false, "phone": {"silent": true}}]})", 6,
                 printed::notificationReadFailed("e0da0007"),
                 "quilldial: dial failed at \"ATZ\\n\": waiting for its reply: no answer within the timeout (e0da0007)",
                 "AT^SGCI=1"},
             Case{"never ready", R"({"devices": [{"phone": {"notReady": 100000}}]})", 6, printed::kNoReadyNotification,
                  "quilldial: dial failed at \"ATZ\\n\": the phone gave no ready notification", "AT^SGCI=1"},
             Case{"reply fails", R"({"devices": [{"phone": {"stalls": [{"request": "in", "nth": 8}]}}]})", 6,
                  printed::replyReadFailed("e0da0006"),
                  "quilldial: dial failed at \"AT1D0301234\\n\": fetching its reply: the phone stalled the request "
                  "(e0da0006)",
                  nullptr},
             Case{"answered ERROR", R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "ERROR\n"}}}]})", 6, "",
                  "quilldial: dial failed: the phone answered \"ERROR\" to AT1D0301234", nullptr},
             Case{"answered NO CARRIER",
                  R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "\r\nNO CARRIER\r\n"}}}]})", 6, "",
                  "quilldial: dial failed: the phone answered \"NO CARRIER\" to AT1D0301234", nullptr},
             Case{"interface held",
                  R"({"failures": [{"op": "USBInterfaceOpen", "status": "kIOReturnExclusiveAccess"}]})", 6,
                  printed::openInterfaceFailed("e0da0004"),
                  "quilldial: dial failed: the phone is in use by another program", "ATZ"},
             Case{"no phone", R"({"devices": [{"product": "0x0023"}]})", 4, "",
                  "quilldial: no phone attached (looked for USB 0681:0022)", "ATZ"},
             Case{"denied", R"({"devices": [{"openStatus": "kIOReturnNotPermitted"}]})", 5,
                  printed::openDeviceFailed("e0da0005"),
                  "quilldial: permission denied: this user may not open the phone", "ATZ"},
         }) {
        SCOPED_TRACE(c.name);
        fs::path scenario = file("scenario.json", c.scenario);
        Result r = run({"--simulate=" + scenario.string(), "--trace", "dial", "+49 30 1234"});
        EXPECT_EQ(r.status, c.status) << r;
        // The plug-in rewrites the number before it turns to the phone, so its usual lines come
        // first even when no phone is there.
        EXPECT_EQ(r.out, kGermanLines + c.out) << r;
        EXPECT_EQ(lastLine(r.err), c.closing) << r;
        if (c.notSent) {
            EXPECT_FALSE(contains(r.err, c.notSent)) << r;
        }
        // For a permission problem the report also gives the udev rule that would let the user
        // open the phone, so its text is checked for the right vendor and product.
        if (c.status == 5) {
            EXPECT_TRUE(contains(r.err, "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0681\", ATTR{idProduct}==\"0022\", "
                                        "TAG+=\"uaccess\""))
                << r;
        }
    }
}

TEST_F(Host, OnlyTheDialCommandsOkMeansDialledAndOtherAnswersAreNamed)
{
    struct Case {
        const char *replies;
        std::vector<std::string> warnings;
    };
    // The first case frames the "OK" with line ends and expects no warning. In the second, two
    // set-up commands get errors and the dial still goes through with status 0, while the reply to
    // AT^SGACI? has another line before its "OK" and must not be warned about.
    for (const Case &c : {
             Case{R"({"AT1D0301234\n": "\r\nOK\r\n"})", {}},
             Case{R"({"ATZ\n": "ERROR\n", "AT^SAPD=10\n": "+CME ERROR: 3\n", "AT^SGACI?\n": "^SGACI: 1\nOK\n"})",
                  {"quilldial: warning: the phone answered \"ERROR\" to ATZ",
                   "quilldial: warning: the phone answered \"+CME ERROR: 3\" to AT^SAPD=10"}},
         }) {
        // The case's replies are put into a scenario around them, so a row holds only the JSON
        // object that matters.
        fs::path scenario =
            file("scenario.json", std::string(R"({"devices": [{"phone": {"replies": )") + c.replies + "}}]}");
        Result r = run({"--simulate=" + scenario.string(), "dial", "+49 30 1234"});
        EXPECT_EQ(r.status, 0) << r;
        // The full list of warnings is compared, so an empty list means that none may appear.
        EXPECT_EQ(linesStarting(r.err, "quilldial: warning: "), c.warnings) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    }
}

// A phone whose answers are longer than 0x7F bytes: each is read whole and
// reported, and the dial command's "OK" at the end of a long one dials.
TEST_F(Host, LongAnswersAreReadWhole)
{
    // The lengths are chosen to be checked on the wire: 196 letters and "\nOK\n" make 200 bytes,
    // 00c8 in hex, and 140 letters and "\r\nOK\r\n" make 146, 0092. The line ends in the scenario
    // are JSON escapes, which count as one byte each after parsing.
    const std::string status(196, 's'), dialled(140, 'd');
    fs::path scenario = file("scenario.json", R"({"devices": [{"phone": {"replies": {"AT^SGACI?\n": ")" + status +
                                                  R"(\nOK\n", "AT1D0301234\n": ")" + dialled + R"(\r\nOK\r\n"}}}]})");
    Result r = run({"--simulate=" + scenario.string(), "--trace", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    // One reply for each command, in order, so index 4 is the reply to AT^SGACI?, the fifth
    // command, and index 7 the reply to the dial command.
    std::vector<std::string> in = linesStarting(r.err, "control-in c2 13 0000 0000 ");
    ASSERT_EQ(in.size(), 8u) << r;
    EXPECT_EQ(in[4].rfind("control-in c2 13 0000 0000 00c8 ", 0), 0u) << in[4];
    EXPECT_TRUE(contains(in[4], status + "\\nOK\\n")) << in[4];
    EXPECT_EQ(in[7].rfind("control-in c2 13 0000 0000 0092 ", 0), 0u) << in[7];
    EXPECT_TRUE(contains(in[7], dialled + "\\r\\nOK\\r\\n")) << in[7];
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
}

TEST_F(Host, OneFileGetsOneMessageALine)
{
    // The plug-in leaves its line open after a failed control request.
    fs::path scenario =
        file("scenario.json", R"({"devices": [{"phone": {"stalls": [{"request": "out", "command": "AT1D"}]}}]})");
    std::vector<std::string> args = {"--simulate=" + scenario.string(), "dial", "+49 30 1234"};
    qdtest::Run together{QD_TEST_QUILLDIAL, args, env_, work_};
    // Both streams go into one file, whose text comes back as standard output, the way a user sees
    // them on a terminal.
    together.oneFile = true;
    Result one = qdtest::runProgram(together);
    EXPECT_EQ(one.status, 6) << one;
    std::vector<std::string> all = lines(one.out);
    EXPECT_TRUE(hasLine(one.out, printed::commandWriteFailed("e0da0006"))) << one;
    // A report line must begin at the start of a line. If the plug-in's open line were not closed
    // first, "quilldial: " would appear in the middle of one, and the second half of the condition
    // would fail.
    for (const std::string &l : all)
        EXPECT_TRUE(l.rfind("quilldial: ", 0) == 0 || l.find("quilldial: ") == std::string::npos) << l;
    EXPECT_EQ(all.back(), "quilldial: dial failed at \"AT1D0301234\\n\": the phone stalled the request (e0da0006)");

    // Apart, the plug-in's bytes are its own.
    Result apart = run(args);
    EXPECT_EQ(apart.out, kGermanLines + printed::commandWriteFailed("e0da0006")) << apart;
    // The number of lines is the same whether the streams are together or apart, so closing the
    // open line neither adds an empty line nor loses one.
    EXPECT_EQ(lines(apart.err).size() + lines(apart.out).size(), all.size()) << apart << "\n" << one;
}

// The order of precedence, step by step in one home folder: --country over the stored setting, the
// stored setting over the locale. The steps build on each other, since each run finds what the
// earlier ones stored.
TEST_F(Host, TheCountryComesFromTheOptionTheSettingOrTheLocale)
{
    const std::map<std::string, std::optional<std::string>> us = {{"LC_ALL", "en_US.UTF-8"}};
    // Returns the closing line, after checking that the run succeeded, so a wrong country shows as
    // a wrong dial string.
    auto dials = [&](const std::vector<std::string> &args,
                     const std::map<std::string, std::optional<std::string>> &env) {
        Result r = run(args, env);
        EXPECT_EQ(r.status, 0) << r;
        return lastLine(r.err);
    };
    auto dryRun = [](const std::string &dialString) {
        return "quilldial: dry run: the plug-in would dial " + dialString + "; nothing was dialled";
    };
    // No setting yet, so the American locale decides: 011 and 49301234. With --country the same
    // call gives 0301234, and the code may be typed in small letters.
    EXPECT_EQ(dials({"-n", "dial", "+49 30 1234"}, us), dryRun("01149301234"));
    Result r = run({"--country", "de", "-n", "dial", "+49 30 1234"}, us);
    EXPECT_EQ(lastLine(r.err), dryRun("0301234")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: country DE, from --country: calling code 49, international prefix 00, "
                               "national prefix 0"))
        << r;

    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    r = run({"country", "set", "-n", "DE"});
    EXPECT_EQ(r.out, "dry run: country DE would be set in " + copy.string() + "; nothing was written\n") << r;
    // A dry run must not make the per-user copy, not even an empty one.
    EXPECT_FALSE(fs::exists(copy));
    r = run({"country", "set", "de"}, us);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "country DE set in " + copy.string() + "\n") << r;
    // A new process keeps it; --country still wins for its run.
    EXPECT_EQ(dials({"-n", "dial", "+49 30 1234"}, us), dryRun("0301234"));
    // Setting and locale both say DE in this run, so the American dial string can only come from
    // --country.
    EXPECT_EQ(dials({"--country", "US", "-n", "dial", "+49 30 1234"}, {}), dryRun("01149301234"));
    r = run({"country", "show"}, us);
    EXPECT_EQ(r.out, "country DE, from your setting ('quilldial country set'): calling code 49, international "
                     "prefix 00, national prefix 0\n")
        << r;
    // It lives beside the prefix, which it leaves as it is.
    ASSERT_EQ(run({"prefix", "set", "0"}).status, 0);
    EXPECT_EQ(dials({"-n", "dial", "+49 30 1234"}, us), dryRun("00301234"));
    r = run({"country", "clear"});
    EXPECT_EQ(r.out, "country setting cleared: the locale's country is used\n") << r;
    EXPECT_EQ(dials({"-n", "dial", "+49 30 1234"}, us), dryRun("001149301234"));

    // Codes the table lacks are refused, with where to find the others.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"country", "set", "XY"}, {"--country", "XY", "-n", "dial", "+49 30 1234"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: country \"XY\" refused: the country table has no such code "
                                   "('quilldial country list' lists them)")
            << r;
    }
    r = run({"country", "list"});
    EXPECT_TRUE(hasLine(r.out, "DE") && hasLine(r.out, "US")) << r;
}

// country show says where the clock is, and when the locale's country is not
// the clock's, how to set the country; a country set needs neither.
TEST_F(Host, CountryShowGivesTheLocalesAndTheClocksCountry)
{
    // The first line is the same in each case, because the country comes from the locale; only the
    // line about the clock changes.
    const std::string us = "country US, from LC_ALL=en_US.UTF-8: calling code 1, international prefix 011, national "
                           "prefix 1\n";
    struct Case {
        std::string tz, out;
    };
    // A zone of another country brings the advice, naming both countries and the command. A
    // leading colon, which TZ allows, is not shown. "CET-1CEST" is a rule and not the name of a
    // zone, so no country can be told from it.
    for (const Case &c : {
             Case{"Europe/Berlin", us + "your clock: Europe/Berlin, in DE\nyour locale says United States, your "
                                        "clock says Germany: dialled with the rules of US; 'quilldial country set "
                                        "DE'\n"},
             Case{":America/New_York", us + "your clock: America/New_York, in US\n"},
             Case{"UTC", us + "your clock: UTC, in no country\n"},
             Case{"CET-1CEST", us + "your clock: its time zone is not known\n"},
         }) {
        Result r = run({"country", "show"}, {{"LC_ALL", "en_US.UTF-8"}, {"TZ", c.tz}});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, c.out) << c.tz << "\n" << r;
    }
    // With --country the user has decided, so the line about the clock is left out although Berlin
    // would not fit US.
    Result r = run({"--country", "US", "country", "show"}, {{"TZ", "Europe/Berlin"}});
    EXPECT_EQ(r.out, "country US, from --country: calling code 1, international prefix 011, national prefix 1\n") << r;
}

TEST_F(Host, TheDefaultRulesAreAnnounced)
{
    // C.UTF-8 has no country part, so neither locale nor setting gives one. The default rules have
    // calling code 99, which makes "+49" foreign: the number gets 00 in front and becomes
    // 0049301234.
    const std::map<std::string, std::optional<std::string>> c = {{"LC_ALL", "C.UTF-8"}};
    const std::string why = "LC_ALL=C.UTF-8 names no country";
    Result r = run({"--simulate", "dial", "+49 30 1234"}, c);
    EXPECT_EQ(r.status, 0) << r;
    // The reason stands in the closing line itself, so a user who reads just the last line learns
    // that the number may have been dialled by the wrong rules.
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0049301234 (the default dialling rules were used: " + why +
                                   "; set your country with 'quilldial country set CC')")
        << r;
    r = run({"country", "show"}, c);
    EXPECT_EQ(r.out, "no country: " + why +
                         "; the default rules are used: calling code 99, international prefix 00, "
                         "national prefix 0\nyour clock: UTC, in no country\nset your country with 'quilldial "
                         "country set CC'\n")
        << r;
}

// Listing has the same exit statuses as a dial for a missing phone and a refused one. A phone this
// user may not open is listed all the same, with its bus, address and port, since that is the
// phone the advice is about.
TEST_F(Host, ListsPhonesAndWhetherThisUserMayOpenThem)
{
    struct Case {
        std::string scenario;  // empty: the default phone
        int status;
        std::string first;    // first line of standard output
        std::string closing;  // last line of standard error, or empty
    };
    // In the second scenario no port is given, and the simulated phone shows its bus and address
    // as one: bus 3, address 9, port 3-9.
    for (
        const Case &c : {
            Case{"", 0, "phone 0681:0022 on bus 001, address 002, port 1-2: this user may open it", ""},
            Case{
                R"({"devices": [{"bus": 3, "address": 9, "openStatus": "kIOReturnNotPermitted"}]})", 5,
                "phone 0681:0022 on bus 003, address 009, port 3-9: this user may not open it: permission denied (e0da0005)",
                "quilldial: permission denied: this user may not open the phone"},
            Case{R"({"devices": [{"vendor": "0x0682"}]})", 4, "",
                 "quilldial: no phone attached (looked for USB 0681:0022)"},
        }) {
        SCOPED_TRACE(c.scenario);
        std::string simulate = "--simulate";
        // An option without a value means the built-in phone; a scenario has to be joined to it
        // with "=".
        if (!c.scenario.empty()) simulate += "=" + file("scenario.json", c.scenario).string();
        Result r = run({simulate, "phones"});
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(lines(r.out).empty() ? "" : lines(r.out)[0], c.first) << r;
        EXPECT_EQ(lastLine(r.err), c.closing) << r;
        // Status 4 means that no phone was found, so there is no layout to show. For the other two
        // it is shown even when opening was denied.
        if (c.status != 4) {
            // The layout of the default phone: setting 1 carries the six pipes.
            EXPECT_TRUE(hasLine(r.out, "    setting 0: no pipes")) << r;
            EXPECT_TRUE(hasLine(r.out, "      pipe 1: interrupt IN, endpoint 0x81, max packet 16, interval 8")) << r;
            EXPECT_TRUE(hasLine(r.out, "      pipe 6: isochronous IN, endpoint 0x84, max packet 16, interval 1")) << r;
        }
        if (c.status == 5) {
            EXPECT_TRUE(hasLine(r.err, "quilldial:   then: sudo udevadm control --reload-rules && sudo udevadm "
                                       "trigger, and replug the phone"))
                << r;
        }
    }
}

// The two refusals come from different places. "( ) -" has nothing to dial, and the program says
// so itself while the plug-in stays silent. Seventy digits go to the plug-in, which writes its own
// line, and the report says that it refused.
TEST_F(Host, RefusesNumbersWithoutReachingThePhone)
{
    struct Case {
        std::string number;
        std::string out;
        std::string closing;
    };
    for (const Case &c : {Case{"( ) -", "", "quilldial: number refused: nothing to dial"},
                          Case{std::string(70, '1'), printed::kTooLong, "quilldial: number refused by the plug-in"}}) {
        Result r = run({"--simulate", "--trace", "dial", c.number});
        EXPECT_EQ(r.status, 7) << r;
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(lastLine(r.err), c.closing) << r;
        // The trace would show "device-matched" as soon as a phone was looked for, so its absence
        // means that the refusal came before that.
        EXPECT_TRUE(linesStarting(r.err, "device-").empty()) << r;
    }
}

TEST_F(Host, RegistrationFailsOnABundleWithoutCountryTable)
{
    // Removing one key is enough to make the plug-in give up at registration. The status is 3, and
    // the plug-in's own line on standard output says what is missing.
    fs::path broken = bundleCopy([](plist_t info) { plist_dict_remove_item(info, "CountryISOCodes"); });
    Result r = run({"--simulate", "--bundle", broken.string(), "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, printed::kMissingCountryTable) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: registration failed: the plug-in gave no callbacks record") << r;
}

TEST_F(Host, RefusedSettingsNeverReachThePhoneAndAreNamed)
{
    // Three settings that would end up inside the dial command. A prefix with CR and LF would end
    // that command early and start a second one, so the values have to be stopped before the
    // string is built.
    fs::path hostile = bundleCopy([](plist_t info) {
        plist_dict_set_item(info, "numberPrefix", plist_new_string("9\r\nATH"));
        // The inner dictionary is borrowed from the list, so the values set below change the
        // bundle's table in place and nothing has to be freed.
        plist_t de = plist_dict_get_item(plist_dict_get_item(info, "CountryISOCodes"), "DE");
        plist_dict_set_item(de, "phoneNDD", plist_new_string("0;ATH"));
        plist_dict_set_item(de, "phoneIDD", plist_new_string("\x1b]0;x\x07"));
    });
    Result r = run({"--simulate", "--trace", "--bundle", hostile.string(), "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    // Each refused value is named with its rule and with what is used in its place: no prefix, 00
    // and 0. The usual lines follow, since the dial goes on with those values and still gives
    // 0301234.
    EXPECT_EQ(r.out, "ERROR: numberPrefix \"9\\x0d\\x0aATH\" refused: only digits, \"*\" and \"#\", at most 6; no "
                     "prefix used\n"
                     "ERROR: phoneIDD \"\\x1b]0;x\\x07\" of country entry DE refused: only digits, at most 6; \"00\" "
                     "used\n"
                     "ERROR: phoneNDD \"0;ATH\" of country entry DE refused: only digits, at most 6; \"0\" used\n" +
                         kGermanLines)
        << r;
    // Only the command script's own bytes reach the phone.
    EXPECT_EQ(linesStarting(r.err, "control-out "), wireCommands("0301234")) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: warning: the bundle's numberPrefix \"9\\x0d\\x0aATH\" refused: only "
                               "digits, \"*\" and \"#\", at most 6; no prefix used"))
        << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: warning: the bundle's phoneNDD \"0;ATH\" of country entry DE refused: "
                               "only digits, at most 6; \"0\" used"))
        << r;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
    // country show marks the values the defaults stand in for.
    r = run({"--bundle", hostile.string(), "country", "show"});
    EXPECT_TRUE(hasLine(r.out, "country DE, from LC_ALL=de_DE.UTF-8: calling code 49, international prefix 00 (the "
                               "bundle's value was refused), national prefix 0 (the bundle's value was refused)"))
        << r;
}

TEST_F(Host, RefusesABundleWhoseExecutableWouldLeaveIt)
{
    // The first name leads out of the folder and back to the real module, so it would load if only
    // the result counted; it is refused for its form. ".." names a folder and "" names nothing,
    // and both are refused with the same message.
    for (const char *name : {"../Linux/Quilldial", "..", ""}) {
        fs::path copy = bundleCopy([name](plist_t info) {
            plist_dict_set_item(info, "CFBundleExecutable", plist_new_string(name));
        });
        Result r = run({"--bundle", copy.string(), "--dry-run", "dial", "1"});
        EXPECT_EQ(r.status, 8) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: " + copy.string() + ": CFBundleExecutable \"" + name +
                                       "\" would leave the bundle; refused")
            << r;
        // bundleCopy() cannot write over an earlier copy, so it has to go before the next turn.
        fs::remove_all(copy.parent_path());
    }
    // A missing bundle has the same status 8 but another message, so the two can still be told
    // apart.
    Result r = run({"--bundle", (work_ / "nowhere").string(), "--dry-run", "dial", "1"});
    EXPECT_EQ(r.status, 8) << r;
    EXPECT_TRUE(contains(lastLine(r.err), "cannot open the plug-in bundle")) << r;
}

// Property lists on which libplist would crash or abort, as a bundle's
// Info.plist or its Localizable.strings: each command says what is wrong
// and ends with its own exit status, never a signal.
TEST_F(Host, RefusesPropertyListsThatLibplistCannotTake)
{
    // The plug-in's Info.plist in binary form with one more key, "\u00e9\0",
    // a UTF-16 string whose length is written as a 16-byte integer.
    qdtest::BinaryPlist nulKey(1, 2);
    // The numbers are positions in the file: object 0 is this dictionary, its keys are objects 1
    // to 3 and its values 4 to 6. The calls below must therefore stay in this order, or a key
    // would point at the wrong object.
    nulKey.add(nulKey.dict({1, 2, 3}, {4, 5, 6}));
    nulKey.add(qdtest::BinaryPlist::ascii("CFBundleIdentifier"));
    nulKey.add(qdtest::BinaryPlist::ascii("CFBundleExecutable"));
    nulKey.add(qdtest::BinaryPlist::utf16({u'\u00e9', u'\0'}, 16));
    nulKey.add(qdtest::BinaryPlist::ascii("org.quilldial.Quilldial"));
    nulKey.add(qdtest::BinaryPlist::ascii("Quilldial"));
    nulKey.add(qdtest::BinaryPlist::ascii("x"));
    std::string info = readFile(fs::path(QD_TEST_BUNDLE) / "Contents" / "Info.plist");
    std::string nulValue = info;
    // The text replaced is 26 characters long and the new one 27, with a NUL between "Quill" and
    // "dial". The length has to be given, since a string made from the literal alone would end at
    // the NUL.
    nulValue.replace(nulValue.find("<string>Quilldial</string>"), 26, std::string("<string>Quill\0dial</string>", 27));

    struct Case {
        std::string name, bytes, reason;
    };
    // Five lists, each with the reason expected: two nested too deeply, one in each format; a
    // small one that grows when its shared parts are expanded; and two with a NUL, in a key and in
    // a value.
    for (const Case &c :
         {Case{"XML 200,000 deep", qdtest::deepXmlInfo(200000), "property list nested too deeply"},
          Case{"binary 100,000 deep", qdtest::deepBinaryList(100000), "property list nested too deeply"},
          Case{"binary doubling", qdtest::doublingBinaryList(20), "the property list expands to too many objects"},
          Case{"UTF-16 key with NUL", nulKey.bytes(), "a string of the property list holds a NUL character"},
          Case{"XML value with NUL", nulValue, "the property list holds a NUL byte outside a binary list"}}) {
        SCOPED_TRACE(c.name);
        // The copy is made first and its Info.plist then overwritten with raw bytes, because
        // bundleCopy() itself reads and writes the list through libplist, which is what these
        // bytes must not reach.
        fs::path copy = bundleCopy([](plist_t) {});
        writeFile(copy / "Contents" / "Info.plist", c.bytes);
        const std::string where = (copy / "Contents" / "Info.plist").string() + ": " + c.reason;

        Result r = run({"--bundle", copy.string(), "--dry-run", "dial", "1"});
        EXPECT_EQ(r.status, 8) << r;
        EXPECT_TRUE(contains(lastLine(r.err), where)) << r;
        r = run({"--bundle", copy.string(), "prefix", "set", "0"});
        // Which failure status "prefix set" has is not the point here, only that it is one of its
        // own and below the range a shell uses for death by a signal, 128 and up.
        EXPECT_TRUE(r.status > 0 && r.status < 128) << r;
        EXPECT_TRUE(contains(lastLine(r.err), where)) << r;

        // The same list as the per-user copy's Info.plist.
        ASSERT_EQ(run({"prefix", "set", "0"}).status, 0);
        fs::path user = work_ / "xdg" / "quilldial" / "Quilldial.bundle" / "Contents" / "Info.plist";
        writeFile(user, c.bytes);
        r = run({"prefix", "show"});
        EXPECT_EQ(r.status, 8) << r;
        EXPECT_TRUE(contains(lastLine(r.err), c.reason)) << r;
        // Without this the next turn's "prefix set" would find the broken copy of this one.
        fs::remove_all(work_ / "xdg");
        fs::remove_all(copy.parent_path());
    }

    // As the German Localizable.strings: the title falls back, the file is named.
    for (const std::string &bytes : {qdtest::deepBinaryList(100000), nulKey.bytes()}) {
        fs::path copy = bundleCopy([](plist_t) {});
        fs::path strings = copy / "Contents" / "Resources" / "de.lproj" / "Localizable.strings";
        writeFile(strings, bytes);
        Result r = run({"--bundle", copy.string(), "--dry-run", "dial", "+49 30 1234"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_TRUE(contains(r.err, "quilldial: " + strings.string() + ": ")) << r;
        EXPECT_TRUE(hasLine(r.err, "quilldial: choosing \"Dial with Quilldial\" on \"+49 30 1234\"")) << r;
        fs::remove_all(copy.parent_path());
    }
}

// A title with control characters and a NUL, from the bundle's table, is
// shown whole with them escaped: nothing reaches the terminal raw.
TEST_F(Host, ShowsATitleWithControlCharactersEscaped)
{
    fs::path copy = bundleCopy([](plist_t) {});
    writeFile(copy / "Contents" / "Resources" / "de.lproj" / "Localizable.strings",
              "\"Dial with Quilldial\" = \"Mit \\033[31mQuill\\000dial\\a w\\u00e4hlen\";\n");
    Result r = run({"--bundle", copy.string(), "--dry-run", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: choosing \"Mit \\x1b[31mQuill\\x00dial\\x07 wählen\" on \"+49 30 1234\""))
        << r;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;
}

TEST_F(Host, DryRunShowsTheDialStringAndTouchesNoDevice)
{
    // No --simulate: a dial would use the phones of this computer.
    Result r = run({"--dry-run", "--trace", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    // The plug-in still rewrites the number in a dry run and writes its usual lines; what is left
    // out is the way to the phone. Standard error is compared whole, so a trace line for a device
    // would fail the test.
    EXPECT_EQ(r.out, kGermanLines) << r;
    EXPECT_EQ(r.err, "quilldial: choosing \"Mit Quilldial wählen\" on \"+49 30 1234\"\n"
                     "quilldial: country DE, from LC_ALL=de_DE.UTF-8: calling code 49, international prefix 00, "
                     "national prefix 0\n"
                     "quilldial: dry run: the plug-in would dial 0301234; nothing was dialled\n")
        << r;
}

// The life of the setting from start to end: stored, used, kept against bad values, replaced,
// removed. Each step depends on the one before, in the same data folder.
TEST_F(Host, PrefixIsSetShownAndClearedInAPerUserBundle)
{
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    Result r = run({"prefix", "set", "0"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "numberPrefix \"0\" set in " + copy.string() + "\n") << r;
    // Kept to compare later: after the refused values the file has to be the same byte for byte.
    std::string info = readFile(copy / "Contents" / "Info.plist");
    EXPECT_TRUE(contains(info, "<key>numberPrefix</key>\n\t<string>0</string>")) << info;
    // The country table is there too, so the per-user bundle is a full copy with the prefix added
    // and not a file with just the setting.
    EXPECT_TRUE(contains(info, "<key>CountryISOCodes</key>")) << info;

    r = run({"--simulate", "--trace", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    // The prefix stands before the finished dial string: 0 and 0301234. The command's length grows
    // with it, to 13 bytes or 000d.
    EXPECT_EQ(linesStarting(r.err, "control-out "), wireCommands("00301234")) << r;

    // Bad values are refused and change nothing.
    for (const char *bad : {"1234567", "0a", "+0", ""}) {
        r = run({"prefix", "set", bad});
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(lastLine(r.err), std::string("quilldial: prefix \"") + bad +
                                       "\" refused: it must be 1 to 6 characters, each a digit, \"*\" or \"#\"")
            << r;
    }
    r = run({"prefix", "show"});
    EXPECT_EQ(r.out, "numberPrefix \"0\" (in " + copy.string() + ")\n") << r;
    EXPECT_EQ(readFile(copy / "Contents" / "Info.plist"), info);

    // The longest kind of prefix in use here has signs as well as digits, and it goes in front of
    // a national number unchanged: *31# and 0301234.
    r = run({"prefix", "set", "*31#"});
    EXPECT_EQ(r.status, 0) << r;
    r = run({"--dry-run", "dial", "030 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial *31#0301234; nothing was dialled") << r;

    r = run({"prefix", "clear"});
    EXPECT_EQ(r.status, 0) << r;
    // With its one setting gone the copy is removed, so the program is back on the built bundle,
    // and "prefix show" names that bundle.
    EXPECT_FALSE(fs::exists(copy));
    r = run({"prefix", "show"});
    EXPECT_EQ(r.out, std::string("no numberPrefix (in ") + QD_TEST_BUNDLE + ")\n") << r;
    r = run({"--dry-run", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 0301234; nothing was dialled") << r;

    // Without XDG_DATA_HOME the copy goes under HOME.
    r = run({"prefix", "set", "9"}, {{"XDG_DATA_HOME", std::nullopt}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(fs::exists(work_ / "home" / ".local" / "share" / "quilldial" / "Quilldial.bundle" / "Contents" /
                           "Info.plist"));
}

// A hand-edited per-user Info.plist may hold terminal escapes in its settings:
// every command shows them escaped.
TEST_F(Host, HandEditedSettingsReachTheTerminalEscaped)
{
    // The two settings are stored first so that the copy has the QuilldialUser dictionary, which
    // the changes below need.
    ASSERT_EQ(run({"country", "set", "DE"}).status, 0);
    ASSERT_EQ(run({"phone", "set", "1-4"}).status, 0);
    fs::path info = work_ / "xdg" / "quilldial" / "Quilldial.bundle" / "Contents" / "Info.plist";
    std::string xml = readFile(info);
    plist_t root = nullptr;
    plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    plist_t own = plist_dict_get_item(root, "QuilldialUser");
    ASSERT_NE(own, nullptr);
    // \a is used before the "E" because "\x07E" would be read as one hex escape and give another
    // character.
    plist_dict_set_item(own, "country", plist_new_string("D\x1b]0;x\aE"));
    plist_dict_set_item(own, "phone", plist_new_string("1-\x1b[2J"));
    // The prefix is stored in two places of the copy, in the user's dictionary and at the top
    // level, and both are changed, so whichever a command reads holds the escape sequence.
    plist_dict_set_item(own, "numberPrefix", plist_new_string("9\x1b[2J"));
    plist_dict_set_item(root, "numberPrefix", plist_new_string("9\x1b[2J"));
    char *text = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &text, &length);
    writeFile(info, std::string(text, length));
    plist_to_xml_free(text);
    plist_free(root);

    // Looks at both streams for the two characters a terminal would act on, escape and bell.
    auto raw = [](const Result &r) { return contains(r.out + r.err, "\x1b") || contains(r.out + r.err, "\a"); };
    // The locale names no country, and the setting cannot be found in the table. The program warns
    // and goes on, showing the bad value in its escaped form.
    Result r = run({"country", "show"}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_FALSE(raw(r)) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: warning: your country setting \"D\\x1b]0;x\\x07E\" is not in the "
                               "country table: the locale's country is used"))
        << r;
    r = run({"phone", "show"});
    EXPECT_FALSE(raw(r)) << r;
    EXPECT_EQ(r.out, "phone 1-\\x1b[2J, from your setting ('quilldial phone set'): only that phone dials\n") << r;
    r = run({"prefix", "show"});
    EXPECT_FALSE(raw(r)) << r;
    EXPECT_TRUE(contains(r.out, "numberPrefix \"9\\x1b[2J\"")) << r;
    // A dial does not use the phone setting it cannot read; it names it as refused, which keeps it
    // from going to a phone the user did not choose.
    r = run({"-n", "dial", "+49 30 1234"}, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_FALSE(raw(r)) << r;
    EXPECT_TRUE(contains(r.err, "phone \"1-\\x1b[2J\" refused")) << r;
}

TEST_F(Host, PerUserBundleFollowsItsBase)
{
    // A copy made from one bundle is rebuilt from the bundle in use, prefix kept.
    fs::path other = bundleCopy([](plist_t info) {
        plist_t de = plist_dict_get_item(plist_dict_get_item(info, "CountryISOCodes"), "DE");
        plist_dict_set_item(de, "phoneNDD", plist_new_string("9"));
    });
    // The copy is made from the other bundle, yet the dial without --bundle gives 50301234: prefix
    // 5 from the user, 0 from the built bundle. With --bundle the result is 9301234, the named
    // bundle's rule and no prefix, so a bundle named on the command line is used without the
    // user's settings.
    Result r = run({"--bundle", other.string(), "prefix", "set", "5"});
    ASSERT_EQ(r.status, 0) << r;
    r = run({"--dry-run", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 50301234; nothing was dialled") << r;
    r = run({"--bundle", other.string(), "--dry-run", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 9301234; nothing was dialled") << r;
}

TEST_F(Host, OnePhoneWhenTheUserChoosesOne)
{
    // Both phones are on one bus, so the bus alone does not tell them apart. The second port has a
    // dot, as behind a hub.
    fs::path two = file("two.json", R"({"devices": [{"bus": 1, "address": 2, "port": "1-1"},
                                                    {"bus": 1, "address": 9, "port": "1-4.2"}]})");
    const std::string simulate = "--simulate=" + two.string();
    // The lines about phones found are the phones in use for that dial, so their number tells how
    // many were dialled on.
    auto found = [](const Result &r) { return linesStarting(r.err, "quilldial: found phone "); };

    // Without a choice both dial, and the closing line names them.
    Result r = run({simulate, "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(found(r).size(), 2u) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234 on the phones at 1-1 and 1-4.2") << r;

    // A phone can be named by its port, 1-4.2, or by bus and address, 1:9. Both mean the second
    // phone here.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{simulate, "--phone", "1-4.2", "dial", "+49 30 1234"},
          {simulate, "--phone=1:9", "dial", "+49 30 1234"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(found(r), std::vector<std::string>{"quilldial: found phone 0681:0022 on bus 001, address 009, "
                                                     "port 1-4.2"})
            << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    }

    // The per-user default, and --phone over it.
    r = run({"phone", "set", "1-1"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(run({"phone", "show"}).out,
              "phone 1-1, from your setting ('quilldial phone set'): only that phone dials\n");
    r = run({simulate, "dial", "+49 30 1234"});
    EXPECT_EQ(found(r), std::vector<std::string>{"quilldial: found phone 0681:0022 on bus 001, address 002, port 1-1"})
        << r;
    r = run({simulate, "--phone", "1-4.2", "dial", "+49 30 1234"});
    EXPECT_EQ(found(r).size(), 1u) << r;
    EXPECT_TRUE(contains(found(r)[0], "port 1-4.2")) << r;

    // A port without a phone, and a port that is none.
    r = run({simulate, "--phone", "2-3", "dial", "+49 30 1234"});
    // No phone at the chosen port is an error, status 4, and not a reason to use another phone.
    // The message lists the ports that do have one.
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: no phone at USB port 2-3 (phones attached at: 1-1, 1-4.2)") << r;
    // Neither "usb1" nor "4.2" has the form of a port, so both are refused with status 2 before
    // any phone is looked for. The same rule holds for the option and for the setting.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{simulate, "--phone", "usb1", "dial", "+49 30 1234"}, {"phone", "set", "4.2"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_TRUE(contains(lastLine(r.err), "refused: give its USB port as 'quilldial phones' shows it")) << r;
    }
    r = run({"phone", "clear"});
    EXPECT_EQ(r.out, "phone setting cleared: every attached phone dials\n") << r;
    EXPECT_EQ(found(run({simulate, "dial", "+49 30 1234"})).size(), 2u);
}

TEST_F(Host, AFailedDeviceListingIsASystemError)
{
    // Two calls of the listing can fail, and both give status 9. The user must not be told that no
    // phone is attached when the program could not find out.
    for (const char *op : {"IOMasterPort", "IOServiceGetMatchingServices"}) {
        fs::path scenario =
            file("fail.json", std::string(R"({"failures": [{"op": ")") + op + R"(", "status": "kIOReturnNoMemory"}]})");
        Result r = run({"--simulate=" + scenario.string(), "dial", "+49 30 1234"});
        EXPECT_EQ(r.status, 9) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: cannot list the USB devices: out of memory (e0da0009)") << r;
    }
}

TEST_F(Host, TracesThePhoneListing)
{
    Result r = run({"--simulate", "--trace", "phones"});
    EXPECT_EQ(r.status, 0) << r;
    // The list is compared whole: the phone is opened and closed again, and no control request is
    // sent, so listing does not disturb a phone.
    EXPECT_EQ(lines(r.err),
              (std::vector<std::string>{"device-matched 0681:0022 bus 001 address 002",
                                        "device-open 001:002 -> 00000000", "device-close 001:002 -> 00000000"}))
        << r;
}

TEST_F(Host, ASignalStopsTheDialAndGivesEverythingBack)
{
    struct Case {
        int signal;
        int status;
        const char *name;
        const char *after;  // the line of the report after which the signal goes
        const char *closing;
    };
    // The exit statuses are 128 plus the signal: 130 for SIGINT (2), 143 for SIGTERM (15), 129 for
    // SIGHUP (1). The first two arrive during the set-up commands, where nothing can have been
    // dialled. The third comes after the dial command, so the closing line can only say that the
    // phone may be dialling.
    for (const Case &c : {
             Case{SIGINT, 130, "SIGINT", "quilldial: sent \"ATZ\\n\"",
                  "quilldial: interrupted by SIGINT before the dial command was sent: nothing was dialled"},
             Case{SIGTERM, 143, "SIGTERM", "quilldial: sent \"AT^SAPD=0\\n\"",
                  "quilldial: interrupted by SIGTERM before the dial command was sent: nothing was dialled"},
             Case{SIGHUP, 129, "SIGHUP", "quilldial: sent \"AT1D0301234\\n\"",
                  "quilldial: interrupted by SIGHUP after the dial command AT1D0301234 had gone out: the phone may "
                  "be dialling"},
         }) {
        SCOPED_TRACE(c.name);
        // Real pauses: the dial takes about two seconds.
        qdtest::Run dial{QD_TEST_QUILLDIAL, {"--simulate", "dial", "+49 30 1234"}, env_, work_};
        // Taking out the preloaded recorder brings the real pauses back; without them the dial
        // would be over before the signal could be sent.
        dial.env.erase("LD_PRELOAD");
        dial.name = c.name;
        qdtest::Started started = qdtest::startProgram(dial);
        bool seen = false;
        // Reads the growing report every 2 ms, up to 1000 times, until the line for the wanted
        // moment is there.
        for (int i = 0; i < 1000 && !seen; ++i) {
            seen = hasLine(readFile(started.err), c.after);
            if (!seen) usleep(2000);
        }
        // An EXPECT, so that the program is still signalled and waited for when the line did not
        // come.
        EXPECT_TRUE(seen);
        kill(started.pid, c.signal);
        Result r = qdtest::waitProgram(started);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(lastLine(r.err), c.closing) << r;
        // Besides the status, the clean-up counts: an interrupted dial still has to close the
        // interface and device it opened.
        EXPECT_FALSE(contains(r.err, "left USB objects held")) << r;
        EXPECT_TRUE(contains(r.out, "e0da000e")) << r;
    }
}

TEST_F(Host, ASecondSignalEndsAtOnce)
{
    // A phone that never answers keeps the dial in a five-second read.
    fs::path silent = file("silent.json", R"({"devices": [{"phone": {"silent": true}}]})");
    qdtest::Run dial{QD_TEST_QUILLDIAL, {"--simulate=" + silent.string(), "dial", "+49 30 1234"}, env_, work_};
    dial.env.erase("LD_PRELOAD");
    qdtest::Started started = qdtest::startProgram(dial);
    for (int i = 0; i < 1000 && !hasLine(readFile(started.err), "quilldial: sent \"ATZ\\n\""); ++i)
        usleep(2000);
    // 0.3 s is enough to get past the pause, and far less than the five seconds of the read, so
    // both signals meet the program while it waits.
    usleep(300000);  // past the pause after the command, into the read
    auto start = std::chrono::steady_clock::now();
    kill(started.pid, SIGINT);
    // The two signals are kept apart because a second SIGINT that arrives while the first is still
    // pending is merged with it, and the program would see only one.
    usleep(100000);
    kill(started.pid, SIGINT);
    Result r = qdtest::waitProgram(started);
    // The first signal alone could leave the program waiting for the read to end. Less than three
    // seconds shows that the second one did not wait for that, and the missing closing line shows
    // that no orderly end was made.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << r;
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_FALSE(contains(r.err, "interrupted")) << r;
}

TEST_F(Host, TwoDialsAtOnceTakeTurns)
{
    // Both traces go to one file, each line appended whole; the pauses are
    // real, so each dial takes about two seconds and the two would overlap.
    std::vector<qdtest::Started> dials;
    for (const char *number : {"+49 30 1111", "+49 30 2222"}) {
        // The shell is needed for ">>": in append mode the lines of two programs do not overwrite
        // each other. exec makes the started process the program itself.
        qdtest::Run r{"/bin/sh",
                      {"-c", std::string("exec \"$0\" --simulate --trace dial '") + number + "' 2>>traces",
                       QD_TEST_QUILLDIAL},
                      env_,
                      work_};
        r.env.erase("LD_PRELOAD");
        // Character 9 is in the last group of digits, 1 for the first number and 2 for the second,
        // which gives each run output files of its own.
        r.name = number[9] == '1' ? "first" : "second";
        dials.push_back(qdtest::startProgram(r));
    }
    for (const qdtest::Started &d : dials) {
        Result r = qdtest::waitProgram(d);
        EXPECT_EQ(r.status, 0) << r;
    }
    std::string traces = readFile(work_ / "traces");
    std::vector<std::string> requests;
    for (const std::string &l : lines(traces))
        if (l.rfind("control-", 0) == 0) requests.push_back(l);
    // Sixteen exchanges, one request out and one in each: all of one dial, then all of the other.
    ASSERT_EQ(requests.size(), 32u) << traces;
    // Either dial may win the lock, so the number is checked only as far as both share it. Request
    // 14 is the eighth command of the first dial, 15 its reply, and 16 has to be the "ATZ" that
    // begins the other dial.
    EXPECT_NE(requests[14].find("AT1D030"), std::string::npos) << traces;
    EXPECT_EQ(requests[15].rfind("control-in c2 13", 0), 0u) << traces;
    EXPECT_NE(requests[16].find("\"ATZ\\n\""), std::string::npos) << traces;
    size_t dialled = 0;
    for (const std::string &l : lines(traces))
        dialled += l.rfind("quilldial: dialled 030", 0) == 0;
    EXPECT_EQ(dialled, 2u) << traces;
    // The dial that came second says that it waits, which shows that the order above came from the
    // lock and not from luck.
    EXPECT_TRUE(contains(traces, "quilldial: another dial is still going on; waiting for it to end (at most 60 s)"))
        << traces;
}

// A report pipe closed early (a reader that took the first lines) never stops
// the dial: it goes on to the end and exits with its outcome, not SIGPIPE.
TEST_F(Host, AClosedReportPipeNeverStopsTheDial)
{
    // bash, because PIPESTATUS gives the status of the program and not that of head. head leaves
    // after three lines, and each later write of the report meets a closed pipe.
    qdtest::Run r{"/bin/bash",
                  {"-c",
                   "\"$0\" --simulate --trace dial '+49 30 1234' 2>&1 | head -n 3 >/dev/null; exit ${PIPESTATUS[0]}",
                   QD_TEST_QUILLDIAL},
                  env_,
                  work_};
    Result result = qdtest::runProgram(r);
    EXPECT_EQ(result.status, 0) << result;
    // Every pause of the exchange was asked for: the dial ran to its end.
    EXPECT_EQ(lines(readFile(work_ / "pauses")).size(), 25u) << readFile(work_ / "pauses");
}

// The simulated phone is not the user's phone: a simulated dial never waits
// for the user's dials, whose lock another process holds here.
TEST_F(Host, ASimulatedDialNeverWaitsForTheUsersDials)
{
    fs::path lockDir = work_ / "home" / ".local" / "state" / "quilldial";
    fs::create_directories(lockDir);
    // Held on "dial.lock", the lock of real dials; a simulated one uses "simulated-dial.lock"
    // beside it. O_CLOEXEC keeps the descriptor out of the program started below, where it would
    // refer to the same lock.
    int held = open((lockDir / "dial.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Result r = run({"--simulate", "dial", "+49 30 1234"});
    close(held);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(contains(r.err, "waiting")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
}

TEST_F(Host, ALockHeldByAKilledDialNeverBlocks)
{
    // The lock file's holder: a process that takes it, as a dial does, and is killed.
    fs::path lockDir = work_ / "home" / ".local" / "state" / "quilldial";
    fs::create_directories(lockDir);
    // The pipe tells the test when the lock is held. Without it the kill could come before the
    // child had taken the lock, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open((lockDir / "simulated-dial.lock").c_str(), O_RDWR | O_CREAT, 0600);
        // The byte is written last, after the lock was taken, so its arrival means that the lock
        // is held.
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // SIGKILL leaves the child no chance to unlock. The lock goes because the kernel closes its
    // descriptor, while the lock file itself stays behind.
    kill(holder, SIGKILL);
    int status;
    // Waits until the child is gone, so the lock is free before the dial starts and any waiting
    // would be the program's own mistake.
    waitpid(holder, &status, 0);
    Result r = run({"--simulate", "dial", "+49 30 1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(contains(r.err, "waiting")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
}

// The lock's private folder is made with lstat and never followed: a
// ~/.local/state/quilldial that is a symbolic link is not used (its target
// keeps its mode and gets no lock), and the dial says so.
TEST_F(Host, TheDialLockNeverFollowsALinkedStateFolder)
{
    fs::path target = work_ / "elsewhere";
    fs::create_directories(target);
    // Set outright, whatever the umask, so that a program that tightened the folder to its owner
    // would show as a change.
    fs::permissions(target, fs::perms(0755));
    fs::create_directories(work_ / "home" / ".local" / "state");
    fs::create_directory_symlink(target, work_ / "home" / ".local" / "state" / "quilldial");
    Result r = run({"--simulate", "dial", "+49 30 1234"});
    // No place for a lock does not stop the dial. It goes on without one and the warning gives
    // both reasons: the linked folder and the missing runtime folder.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(target / "simulated-dial.lock"));
    EXPECT_TRUE(hasLine(r.err, "quilldial: warning: " + (work_ / "home" / ".local" / "state" / "quilldial").string() +
                                   " is a symbolic link, not a folder of this user's: no dial lock there; "
                                   "XDG_RUNTIME_DIR is not set; no place for the dial lock: dialling without it"))
        << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;

    // With a runtime folder the dial takes its lock there instead, without a word.
    fs::create_directories(work_ / "runtime");
    // Given to the owner alone, as a runtime folder is. The lock's name there begins with
    // "quilldial-", since other programs share that folder.
    fs::permissions(work_ / "runtime", fs::perms(0700));
    r = run({"--simulate", "dial", "+49 30 1234"}, {{"XDG_RUNTIME_DIR", (work_ / "runtime").string()}});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_FALSE(contains(r.err, "warning")) << r;
    EXPECT_TRUE(fs::exists(work_ / "runtime" / "quilldial-simulated-dial.lock"));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755));
}

// A runtime folder where the lock cannot be made (unwritable, or its name
// taken) leaves the lock in the state folder, where every dial of the user
// takes it: a dial waits for another that holds it there.
TEST_F(Host, ADialWhoseRuntimeFolderTakesNoLockUsesTheStateFolder)
{
    fs::path runtime = work_ / "runtime";
    fs::create_directories(runtime / "quilldial-simulated-dial.lock");  // a folder: no lock file can be opened there
    // Two obstacles in one: nothing can be made in the folder, and the lock's name is taken. The
    // second also holds when the tests run as root, for whom the mode does not count.
    fs::permissions(runtime, fs::perms(0500));
    fs::path lockDir = work_ / "home" / ".local" / "state" / "quilldial";
    fs::create_directories(lockDir);
    // The test takes the lock in the state folder, so the dial can only come to wait if it looks
    // there.
    int held = open((lockDir / "simulated-dial.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Set in env_ because start() takes no extra variables; the test ends before another run could
    // be affected.
    env_["XDG_RUNTIME_DIR"] = runtime.string();
    qdtest::Started dial = start({"--simulate", "dial", "+49 30 1234"}, "dial");
    // The dial says it waits; then, once the lock is given back, it dials.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when the message appears or after 20 s, well inside the 60 s the dial is willing to
    // wait, so the lock is given back in time in either case.
    while (!contains(readFile(dial.err), "waiting for it to end") && std::chrono::steady_clock::now() < until)
        usleep(20000);
    flock(held, LOCK_UN);
    close(held);
    Result r = qdtest::waitProgram(dial);
    // Write permission is needed again for TearDown() to remove what is in the folder.
    fs::permissions(runtime, fs::perms(0700));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: another dial is still going on; waiting for it to end (at most 60 s)")) << r;
    EXPECT_FALSE(contains(r.err, "without the lock")) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
}

// A copy made from another bundle: every dial finds it stale and makes it
// anew, while 20 writers set prefixes and one writer is killed. Every dial
// dials with the user's country and the first prefix or a written one; the
// last write wins; nothing of the killed writer is left.
void Host::writersAndDialsAtOnce()
{
    fs::path other = bundleCopy([](plist_t) {});
    ASSERT_EQ(run({"--bundle", other.string(), "prefix", "set", "1"}).status, 0);
    // Austria's rules: a dial that missed the settings would use the locale's (DE).
    ASSERT_EQ(run({"--bundle", other.string(), "country", "set", "AT"}).status, 0);
    // Each prefix that a writer may have stored. The values 200 to 219 differ, so a dial string
    // shows which writer's copy was read.
    std::set<std::string> written;
    std::vector<qdtest::Started> writers, dials;
    // Dials and writers are started in turn without waiting, so that they overlap; the results are
    // collected afterwards.
    for (int i = 0; i < 20; ++i) {
        dials.push_back(start({"-n", "dial", "+49 30 1234"}, "dial" + std::to_string(i)));
        std::string value = std::to_string(200 + i);
        written.insert(value);
        writers.push_back(start({"prefix", "set", value}, "writer" + std::to_string(i)));
    }
    qdtest::Started killed = start({"prefix", "set", "999"}, "killed");
    written.insert("999");  // it may have finished before the signal
    // Up to 20 ms, so that the signal can hit the writer at different points of its work.
    usleep(static_cast<useconds_t>(std::rand() % 20000));
    kill(killed.pid, SIGKILL);
    // The result is not looked at: the writer may have been killed or may have finished. The wait
    // makes sure that it is gone before the folder is checked.
    qdtest::waitProgram(killed);

    for (const qdtest::Started &w : writers) {
        Result r = qdtest::waitProgram(w);
        EXPECT_EQ(r.status, 0) << r;
    }
    // A dial may run before any writer is done and still find the first prefix, so 1 is allowed
    // here. It is not in "written", because after the writers it must not come back.
    std::set<std::string> allowed = written;
    allowed.insert("1");
    for (const qdtest::Started &d : dials) {
        Result r = qdtest::waitProgram(d);
        EXPECT_EQ(r.status, 0) << r;
        std::string last = lastLine(r.err);
        // The text between head and tail is the prefix. For "2070049301234" it is 207, followed by
        // Austria's form, 00 and 49301234. A dial with the locale's rules would end in 0301234 and
        // fail at the tail.
        const std::string head = "quilldial: dry run: the plug-in would dial ",
                          tail = "0049301234; nothing was dialled";
        ASSERT_EQ(last.rfind(head, 0), 0u) << r;
        // Guards the subtraction below, which is done in unsigned numbers and would wrap around
        // for a line that is too short.
        ASSERT_GE(last.size(), head.size() + tail.size()) << r;
        std::string prefix = last.substr(head.size(), last.size() - head.size() - tail.size());
        EXPECT_EQ(last.substr(head.size() + prefix.size()), tail) << r;
        EXPECT_TRUE(allowed.count(prefix)) << "dialled with prefix \"" << prefix << "\"\n" << r;
    }
    // No refresh put the first prefix back over a newer one.
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    Result r = run({"prefix", "show"});
    ASSERT_EQ(r.status, 0) << r;
    const std::string head = "numberPrefix \"";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r;
    // Takes what stands between the first pair of quotation marks in the output of "prefix show".
    std::string final = r.out.substr(head.size(), r.out.find('"', head.size()) - head.size());
    EXPECT_TRUE(written.count(final)) << r;

    // The next write leaves nothing of the killed writer, and a whole copy.
    ASSERT_EQ(run({"prefix", "set", "42"}).status, 0);
    // Temporary folders of the writers would lie beside the bundle. After one more write only the
    // bundle and its lock file may be there, so that write also clears up after the killed one.
    for (const auto &e : fs::directory_iterator(copy.parent_path()))
        EXPECT_TRUE(e.path().filename() == "Quilldial.bundle" || e.path().filename() == "Quilldial.bundle.lock")
            << e.path();
    r = run({"-n", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 420049301234; nothing was dialled") << r;
}

TEST_F(Host, WritersAndDialsAtOnceLeaveOneWholeCopyWithTheLastPrefix) { writersAndDialsAtOnce(); }

// The same where the copy cannot be exchanged in one step: between the
// writer's two renames there is no copy for a moment (held open here), and a
// dial that looked then would dial without the user's prefix and country.
TEST_F(Host, WritersAndDialsAtOnceWithoutAnAtomicExchange)
{
    // Added after a colon, so the pause recorder stays loaded as well.
    env_["LD_PRELOAD"] += std::string(":") + QD_TEST_NO_EXCHANGE;
    writersAndDialsAtOnce();
}

// A writer holding the settings' lock: a dial waits for it, then dials with
// the settings; one that holds it on is waited for 10 s, and nothing is dialled.
TEST_F(Host, ADialWaitsForAWriterOfTheSettingsAndNeverDialsWithoutThem)
{
    ASSERT_EQ(run({"prefix", "set", "7"}).status, 0);
    ASSERT_EQ(run({"country", "set", "AT"}).status, 0);
    fs::path lock = work_ / "xdg" / "quilldial" / "Quilldial.bundle.lock";
    // Opened without O_CREAT: the settings written above must already have made the lock file. The
    // close-on-exec flag keeps the started dial from inheriting the held lock.
    int held = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    qdtest::Started dial = start({"-n", "dial", "+49 30 1234"}, "dial");
    usleep(300000);
    int status = 0;
    // With WNOHANG the call returns 0 while the dial is still running and leaves it for
    // waitProgram to collect. Any other answer means that it went ahead without the settings.
    EXPECT_EQ(waitpid(dial.pid, &status, WNOHANG), 0) << "the dial did not wait for the writer";
    flock(held, LOCK_UN);
    Result r = qdtest::waitProgram(dial);
    EXPECT_EQ(r.status, 0) << r;
    // Prefix 7 and Austria's form of the number: both settings were read after the wait.
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 70049301234; nothing was dialled") << r;

    // The same descriptor takes the lock again, and this time it is held for the whole run.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto began = std::chrono::steady_clock::now();
    r = run({"-n", "dial", "+49 30 1234"});
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // Status 10 is kept for this case. The report is that one message, so no number was worked out
    // with missing settings.
    EXPECT_EQ(r.status, 10) << r;
    EXPECT_EQ(r.err, "quilldial: another quilldial is still writing the per-user settings (" + lock.string() +
                         "); try again\n")
        << r;
    close(held);
}

// A settings lock that cannot be opened (a symbolic link; owned by root after
// a "sudo quilldial ...") guards nothing: no writer of this user can take it
// either. The dial reads the settings without it, says so, and dials with them.
TEST_F(Host, AnUnopenableSettingsLockNeverLeavesADialWithoutTheSettings)
{
    // Two settings whose effect can be seen from outside: the country in the dial string, the
    // phone in the port that is looked for.
    ASSERT_EQ(run({"country", "set", "AT"}).status, 0);
    ASSERT_EQ(run({"phone", "set", "1-9"}).status, 0);
    fs::path lock = work_ / "xdg" / "quilldial" / "Quilldial.bundle.lock";
    fs::remove(lock);
    // The link leads nowhere, but the error expected is the one for a link that may not be
    // followed, so the program refuses it without looking at the target.
    fs::create_symlink(work_ / "nowhere", lock);
    Result r = run({"--simulate", "dial", "+49 30 1234"});
    // The phone setting holds: the one simulated phone, at port 1-2, is not the one chosen.
    EXPECT_EQ(r.status, 4) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: no phone at USB port 1-9 (phones attached at: 1-2)") << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: warning: cannot open the lock " + lock.string() +
                                   ": Too many levels of symbolic links; the per-user settings are read without it"))
        << r;
    // --phone replaces the stored phone for this run. The country is still Austria's, which
    // 0049301234 shows; under the German locale it would be 0301234.
    r = run({"-n", "--phone", "1-2", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 0049301234; nothing was dialled") << r;
}

// A symbolic link where the per-user bundle goes is not the user's bundle:
// neither its module nor its settings are used, each run says so, and the
// settings commands leave it as it is.
TEST_F(Host, ALinkedPerUserBundleIsNeitherLoadedNorWritten)
{
    // Whatever was taken from the linked bundle would show: its table gives DE the prefix 9 and so
    // 9301234, its own setting AT gives 0049301234. The expected 0301234 is neither.
    fs::path other = bundleCopy([](plist_t info) {
        plist_t de = plist_dict_get_item(plist_dict_get_item(info, "CountryISOCodes"), "DE");
        plist_dict_set_item(de, "phoneNDD", plist_new_string("9"));
        plist_t own = plist_new_dict();
        plist_dict_set_item(own, "country", plist_new_string("AT"));
        plist_dict_set_item(info, "QuilldialUser", own);
    });
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    fs::create_directories(copy.parent_path());
    fs::create_directory_symlink(other, copy);
    const std::string line = "quilldial: warning: " + copy.string() +
                             " is a symbolic link, so it is not a per-user bundle; it is left as it is and not "
                             "loaded: move it away to keep settings there";
    Result r = run({"-n", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 0301234; nothing was dialled") << r;
    EXPECT_TRUE(hasLine(r.err, line)) << r;
    // The warning appears once for each run, even though more than one part of the program may
    // look at the folder.
    EXPECT_EQ(linesStarting(r.err, "quilldial: warning: " + copy.string()).size(), 1u) << r;
    r = run({"prefix", "show"});
    EXPECT_EQ(r.out, std::string("no numberPrefix (in ") + QD_TEST_BUNDLE + ")\n") << r;
    r = run({"country", "show"});
    EXPECT_TRUE(contains(r.out, "country DE, from LC_ALL=de_DE.UTF-8")) << r;
    r = run({"prefix", "set", "0"});
    // Reading goes on without the linked bundle, but writing has nowhere to go: status 9, with the
    // same explanation as an error and not as a warning.
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: " + copy.string() +
                                   " is a symbolic link, so it is not a per-user bundle; it is left as it is and not "
                                   "loaded: move it away to keep settings there")
        << r;
    // The link still has its old target, so the refused write neither replaced nor followed it.
    EXPECT_EQ(fs::read_symlink(copy), other);
}

// A dial that starts while a writer, without an atomic exchange, has moved
// the old copy aside and not yet put the new one in place (the gap held open
// until the dial waits at the settings' lock): the dial reads the settings
// only under that lock, so it dials with the user's country, phone and the
// new prefix, never with none of them.
TEST_F(Host, ADialInTheWritersGapWaitsAndDialsWithTheSettings)
{
    fs::path two = file("two.json", R"({"devices": [{"bus": 1, "address": 2, "port": "1-1"},
                                                    {"bus": 1, "address": 9, "port": "1-4.2"}]})");
    // The three settings each leave a trace in the result: the country's rules, the one phone of
    // two, and the prefix, which the writer changes from 1 to 2.
    ASSERT_EQ(run({"country", "set", "AT"}).status, 0);
    ASSERT_EQ(run({"phone", "set", "1-4.2"}).status, 0);
    ASSERT_EQ(run({"prefix", "set", "1"}).status, 0);
    // While this file exists, the preloaded library holds the writer between its two renames. It
    // must be there before the writer starts.
    fs::path gate = work_ / "gap-open";
    writeFile(gate, "");
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    // Only the writer may be slowed down, so the plain environment is kept and put back before the
    // dial starts.
    std::map<std::string, std::string> plain = env_;
    env_["LD_PRELOAD"] += std::string(":") + QD_TEST_NO_EXCHANGE;
    env_["QDTEST_RENAME_GAP_FILE"] = gate.string();
    qdtest::Started writer = start({"prefix", "set", "2"}, "writer");
    env_ = plain;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both waits share one deadline of 30 s. The last call to done() counts a condition that came
    // true just at the end.
    auto waitFor = [&](const std::function<bool()> &done) {
        while (!done() && std::chrono::steady_clock::now() < until)
            usleep(5000);
        return done();
    };
    // The gap: the old copy moved aside, the new one not yet in place.
    ASSERT_TRUE(waitFor([&] { return !fs::exists(copy); })) << "the writer never opened its gap";
    qdtest::Started dial = start({"--simulate=" + two.string(), "--trace", "dial", "+49 30 1234"}, "dial");
    // The dial has opened the settings' lock: whatever it read before, it has read.
    fs::path lock = copy.string() + ".lock";
    // Reads the links in the dial's /proc folder to see whether it has the lock file open. The
    // calls take an error code, since descriptors come and go during the search and a missing one
    // is no failure.
    auto holdsLock = [&] {
        std::error_code ec;
        for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(dial.pid) + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec) == lock) return true;
        return false;
    };
    // Kept in a variable and checked later: the gate has to be removed and both programs collected
    // first, or a failure here would leave them running.
    bool waited = waitFor(holdsLock);
    fs::remove(gate);
    Result w = qdtest::waitProgram(writer);
    Result r = qdtest::waitProgram(dial);
    ASSERT_TRUE(waited) << "the dial never opened the settings' lock\n" << r;
    EXPECT_EQ(w.status, 0) << w;
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: found phone 0681:0022 on bus 001, address 009, port 1-4.2")) << r;
    // Prefix 2 is the one the writer was still putting in place, followed by 0049301234. Had the
    // dial read before the gap closed, the prefix or the Austrian rules would be missing.
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 20049301234") << r;
}

TEST_F(Host, AFileWhereThePerUserBundleGoesIsLeftAlone)
{
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    fs::create_directories(copy.parent_path());
    // A plain file at the bundle's place. Its text is compared at the end, to show that it was
    // neither replaced nor changed.
    writeFile(copy, "notes of mine");
    Result r = run({"-n", "dial", "+49 30 1234"});
    EXPECT_EQ(lastLine(r.err), "quilldial: dry run: the plug-in would dial 0301234; nothing was dialled") << r;
    r = run({"prefix", "set", "0"});
    // As with a link, a dial goes on with the built bundle, while a write ends with status 9 and
    // tells the user what to move.
    EXPECT_EQ(r.status, 9) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: " + copy.string() +
                                   " is not a directory, so it is not a per-user bundle; it is left as it is: move it "
                                   "away to keep settings there")
        << r;
    EXPECT_EQ(readFile(copy), "notes of mine");
}

TEST_F(Host, PrefixDryRunShowsWhatWouldBeWritten)
{
    fs::path copy = work_ / "xdg" / "quilldial" / "Quilldial.bundle";
    Result r = run({"prefix", "set", "-n", "0"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "dry run: numberPrefix \"0\" would be set in " + copy.string() + "; nothing was written\n") << r;
    // The parent folder is checked, not just the bundle, so the dry run may not leave a lock file
    // or an empty folder either.
    EXPECT_FALSE(fs::exists(copy.parent_path()));
    ASSERT_EQ(run({"prefix", "set", "0"}).status, 0);
    // The dry-run option works before the command as well as after it. Clearing the one setting
    // would remove the copy, and the message says so.
    r = run({"--dry-run", "prefix", "clear"});
    EXPECT_EQ(r.out, "dry run: numberPrefix would be cleared: the per-user bundle " + copy.string() +
                         " would be removed; nothing was written\n")
        << r;
    EXPECT_TRUE(fs::exists(copy / "Contents" / "Info.plist"));
}

// Status 1 is for a wrong command line, status 2 for a good command with a value that cannot be
// used. Only the first kind ends with the pointer to --help. In both cases standard output stays
// empty, so a script reading it gets nothing by mistake.
TEST_F(Host, BadUrisAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a line of standard error
    };
    // An endless file as a scenario has to stop at the size limit and not fill the memory. An
    // unknown command with an escape sequence in it is shown escaped. Options that a command would
    // ignore are refused, so the user is not left thinking that they had an effect.
    for (const Case &c : {
             Case{{"tel:+49%zz"}, 2, "quilldial: bad tel: URI \"tel:+49%zz\": invalid percent escape \"%zz\""},
             Case{{"dial", "TEL:"}, 2, "quilldial: bad tel: URI \"TEL:\": no number after \"tel:\""},
             Case{{"--simulate", "tel:555-1234;phone-context=1-331"},
                  2,
                  "quilldial: bad tel: URI \"tel:555-1234;phone-context=1-331\": phone-context \"1-331\" is neither a "
                  "number nor a domain: a number there begins with \"+\", and a domain's last label with a letter"},
             Case{{"dial", "\xff"}, 2, "quilldial: the number is not UTF-8 text"},
             Case{{"--simulate=missing.json", "dial", "1"},
                  2,
                  "quilldial: missing.json: cannot read: No such file or directory"},
             Case{{}, 1, "quilldial: no command given"},
             Case{{"dial"}, 1, "quilldial: dial needs one NUMBER or TEL-URI"},
             Case{{"--frobnicate", "dial", "1"}, 1, "quilldial: unknown option --frobnicate"},
             Case{{"ring", "1"}, 1, "quilldial: unknown command \"ring\""},
             Case{{"ring\x1b[2J", "1"}, 1, "quilldial: unknown command \"ring\\x1b[2J\""},
             Case{{"prefix"}, 1, "quilldial: prefix needs: set VALUE, clear or show"},
             Case{{"--simulate=/dev/zero", "dial", "1"},
                  2,
                  "quilldial: /dev/zero: too large for a scenario (over 1 MiB)"},
             Case{{"--bundle=", "dial", "1"}, 1, "quilldial: option --bundle needs a value, not an empty one"},
             Case{{"-n", "phones"},
                  1,
                  "quilldial: phones has no dry run: it only lists the phones, opening each one briefly"},
             Case{{"--notify", "prefix", "show"}, 1, "quilldial: --notify applies to dial"},
             Case{{"--country", "DE", "prefix", "show"},
                  1,
                  "quilldial: --country applies to dial, contacts and country show"},
         }) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_TRUE(hasLine(r.err, c.err)) << c.err << "\n" << r;
        if (c.status == 1) {
            EXPECT_EQ(lastLine(r.err), "Try 'quilldial --help' for more information.") << r;
        }
    }
}

// The desktop entry's command line with its link put in, as a desktop runs
// it: whatever the link holds, it is the one thing to dial, never an option.
TEST_F(Host, TheDesktopEntryHandsOverItsLinkAsTheNumberOnly)
{
    std::vector<std::string> exec;
    // The command line is read from the entry itself, so a change there is tested without a change
    // here. It is split at white space, which suits an entry without quoted words.
    for (const std::string &l : lines(readFile(QD_TEST_DESKTOP_ENTRY)))
        if (l.rfind("Exec=", 0) == 0) {
            std::istringstream words(l.substr(5));
            for (std::string w; words >> w;)
                exec.push_back(w);
        }
    // The range copied below leaves out the first and the last word, so there must be at least two
    // of them, and the last has to be the place for the link.
    ASSERT_GE(exec.size(), 2u);
    ASSERT_EQ(exec.front(), "quilldial");
    ASSERT_EQ(exec.back(), "%u");
    auto entry = [&](const std::string &link) {
        // On the simulated phone; everything after the program's name is the entry's.
        std::vector<std::string> args = {"--simulate"};
        // The link takes the place of "%u" as one argument, whatever characters it holds, as a
        // desktop passes it.
        args.insert(args.end(), exec.begin() + 1, exec.end() - 1);
        args.push_back(link);
        return run(args);
    };

    Result r = entry("tel:+49-30-1234");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
    // Each of these would do something else if it were read as an option, such as print the
    // version or load another bundle. The last is close to a tel: link but does not start like
    // one.
    for (const char *link : {"--version", "-h", "--dry-run", "--bundle=/tmp", "--simulate=/dev/null", "-tel:+49"}) {
        SCOPED_TRACE(link);
        r = entry(link);
        // A usage error: the link is taken as the command word, no tel: link.
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "quilldial: --notify applies to dial") << r;
    }
}

// The report, its closing line and --help speak the user's language: German
// and Japanese; the plug-in's own lines on standard output stay as it writes them.
TEST_F(Host, TheReportAndTheHelpSpeakTheUsersLanguage)
{
    for (const char *locale : {"de_DE.UTF-8", "ja_JP.UTF-8"}) {
        // Without the locale the program would answer in another language and the comparisons
        // below would fail for a reason that is hard to see, so a missing one is reported first.
        locale_t there = newlocale(LC_ALL_MASK, locale, nullptr);
        ASSERT_NE(there, nullptr) << locale << " is missing: tools/deps makes it";
        freelocale(there);
    }
    struct Case {
        const char *locale;
        std::string chosen, closing, refused, usage, leftOut;
    };
    // An empty text is not checked. The Japanese closing line also shows Japan's rules,
    // international prefix 010 before 49301234. Of 2000 parameters ten are named, and the other
    // 1990 are written "1.990" in German and "1,990" in Japanese.
    for (const Case &c : {
             Case{"de_DE.UTF-8", "quilldial: Aktion \"Mit Quilldial wählen\" für \"+49 30 1234\" wird ausgewählt",
                  "quilldial: 0301234 gewählt", "quilldial: Nummer abgelehnt: nichts zu wählen",
                  "Aufruf: quilldial [OPTION]... dial NUMBER", "1.990"},
             Case{"ja_JP.UTF-8", "", "quilldial: 01049301234 を発信しました", "",
                  "使い方: quilldial [OPTION]... dial NUMBER", "1,990"},
         }) {
        // LANGUAGE has to be removed, since the fixture's "C" would keep the report in English
        // whatever LC_ALL says.
        const std::map<std::string, std::optional<std::string>> env = {{"LANGUAGE", std::nullopt},
                                                                       {"LC_ALL", c.locale}};
        Result r = run({"--simulate", "dial", "+49 30 1234"}, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(lastLine(r.err), c.closing) << r;
        if (!c.chosen.empty()) {
            EXPECT_TRUE(hasLine(r.err, c.chosen)) << r;
        }
        // The plug-in's lines are its own, in English.
        EXPECT_TRUE(hasLine(r.out, "Phone number has IDD prefix.")) << r;
        if (!c.refused.empty()) {
            r = run({"--simulate", "dial", "( ) -"}, env);
            EXPECT_EQ(r.status, 7) << r;
            EXPECT_EQ(lastLine(r.err), c.refused) << r;
        }
        // Counts are grouped as the user's numbers are.
        std::string many = "tel:+49-30-1234";
        for (int i = 0; i < 2000; ++i)
            many += ";a";
        r = run({"--dry-run", "dial", many}, env);
        EXPECT_EQ(r.status, 0) << r;
        // The spaces on both sides make sure that the whole number is matched and not the end of a
        // longer one.
        EXPECT_TRUE(contains(r.err, " " + c.leftOut + " ")) << r;
        r = run({"--help"}, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        // The commands, options and exit statuses stay where they are.
        EXPECT_TRUE(contains(r.out, "  prefix set VALUE   ")) << r.out;
        EXPECT_TRUE(contains(r.out, "  5  ")) << r.out;
    }
}

// The columns a line takes on a terminal: East Asian wide characters two.
std::size_t columns(const std::string &line)
{
    // The conversion uses the character set of the test process, so the caller has to set a UTF-8
    // locale first. The zeroed state means that no character is half read at the start.
    std::mbstate_t state{};
    std::size_t width = 0;
    const char *p = line.data(), *end = p + line.size();
    while (p < end) {
        wchar_t wc;
        std::size_t n = std::mbrtowc(&wc, p, std::size_t(end - p), &state);
        // mbrtowc reports a bad or cut-off character with values larger than any remaining length,
        // and a NUL with 0, which would keep the loop from moving on. Each gives npos, which is
        // over any limit and so fails the caller's check.
        if (n == 0 || n > std::size_t(end - p)) return std::string::npos;
        int w = wcwidth(wc);
        // wcwidth gives -1 for a character that cannot be printed and 0 for one that combines with
        // another; neither adds to the width.
        width += w > 0 ? std::size_t(w) : 0;
        p += n;
    }
    return width;
}

TEST_F(Host, TheHelpFitsAnEightyColumnTerminalInEveryLanguage)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // The list of languages is joined to "C " as one literal when the test is compiled, so English
    // is checked along with the translations.
    std::istringstream languages("C " QD_TEST_LINGUAS);
    std::string language;
    int seen = 0;
    while (languages >> language) {
        ++seen;
        // LANGUAGE chooses the messages under any locale but C.
        Result r = run({"--help"}, {{"LANGUAGE", language}, {"LC_ALL", "de_DE.UTF-8"}});
        ASSERT_EQ(r.status, 0) << language << "\n" << r;
        // The locale is German in each run, so a language whose own messages were not found would
        // show the German "Aufruf:".
        if (language != "C" && language != "de") {
            EXPECT_FALSE(contains(r.out, "Aufruf:")) << language << ": not its own catalog";
        }
        for (const std::string &line : lines(r.out))
            EXPECT_LE(columns(line), 79u) << language << ": " << line;
    }
    // "C" alone counts as one, so more than one means that the list of translations was not empty.
    EXPECT_GT(seen, 1) << "no language listed";
    // The locale belongs to the whole test process, so it is put back for the tests that follow.
    std::setlocale(LC_CTYPE, "C");
}

TEST_F(Host, HelpAndVersion)
{
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0) << r;
    // Help that was asked for goes to standard output with status 0 and leaves standard error
    // empty, unlike the hint after a wrong command line.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("Usage: quilldial ", 0), 0u) << r;
    for (const char *part : {"prefix set VALUE", "--dry-run", "--simulate[=SCENARIO.json]", "--trace", "--bundle DIR",
                             "Exit status:", "  5  permission denied on the phone"})
        EXPECT_TRUE(contains(r.out, part)) << part;
    r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r;
    // The output is compared whole, so the version has to stand alone on one line where a script
    // can read it.
    EXPECT_EQ(r.out, std::string("quilldial ") + QD_TEST_VERSION + "\n");
}

}  // namespace
