// The built program with --notify against a private session bus: a
// dbus-daemon of the test's own (no service files: nothing is activated),
// and a notification service that logs every call it gets (notify_service).
#include "run_program.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using qdtest::hasLine;
using qdtest::lastLine;
using qdtest::Result;

namespace {

// Polls every 10 ms on the calling thread. The condition is tested before the clock, so it runs at
// least once even with a zero limit. False means the limit passed first; the limit is not enforced
// while the condition itself is running.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Notifications : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-notify-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        runtime_ = work_ / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        fs::create_directories(work_ / "home");
        env_ = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (work_ / "home").string()},
            {"XDG_DATA_HOME", (work_ / "xdg").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"LC_ALL", "de_DE.UTF-8"},
            // The notifications in English; the plug-in's title in the locale's language.
            {"LANGUAGE", "C"},
            {"TZ", "Europe/Berlin"},
            {"LD_PRELOAD", QD_TEST_PAUSES},
            {"QDTEST_PAUSES_FILE", (work_ / "pauses").string()},
        };
        qdtest::passSanitizerOptions(env_);
    }

    void TearDown() override
    {
        // Each child is reaped before the next one is signalled, in the order they were started.
        // waitpid blocks until the child is gone, so none of them still uses files under work_
        // when the directory is removed below.
        for (pid_t pid : children_) {
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
        if (listener_ >= 0) close(listener_);
        fs::remove_all(work_);
    }

    std::string busAddress() const { return "unix:path=" + (runtime_ / "bus").string(); }

    // argv[0] is the program and the rest its arguments, so argv must not be empty. The pid goes
    // into children_, which is how TearDown() finds the process; callers need not stop it
    // themselves.
    pid_t spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                const std::string &name)
    {
        qdtest::Run run{argv[0], {argv.begin() + 1, argv.end()}, env, work_};
        run.name = name;
        pid_t pid = qdtest::startProgram(run).pid;
        children_.push_back(pid);
        return pid;
    }

    // A bus at $XDG_RUNTIME_DIR/bus, where a desktop session has it.
    void startBus()
    {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // daemon started next reads a complete file. The listen path must stay the same as in
        // busAddress() and busSocket().
        std::ofstream(work_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << (runtime_ / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the process that spawn() recorded. If it put itself in
        // the background, TearDown() would signal and reap the wrong pid.
        spawn({QD_TEST_DBUS_DAEMON, "--config-file=" + (work_ / "bus.conf").string(), "--nofork", "--nopidfile"}, env_,
              "dbus-daemon");
        // The socket is there once bound; connections are taken once it listens.
        ASSERT_TRUE(waitFor([&] {
            // Every attempt uses a fresh socket and closes it again, so a refused connect leaves
            // nothing behind for the next poll. The probe sends no data; an accepted connection is
            // enough.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = busSocket();
            bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(fd);
            return up;
        })) << "the bus did not start";
    }

    pid_t startService(const std::vector<std::string> &extra = {})
    {
        fs::remove(work_ / "service.ready");
        std::vector<std::string> argv{QD_TEST_NOTIFY_SERVICE, (work_ / "calls.log").string(),
                                      (work_ / "service.ready").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::map<std::string, std::string> env = env_;
        env["DBUS_SESSION_BUS_ADDRESS"] = busAddress();
        env.erase("LD_PRELOAD");
        pid_t pid = spawn(argv, env, "service");
        EXPECT_TRUE(waitFor([&] { return fs::exists(work_ / "service.ready"); })) << "the service did not start";
        return pid;
    }
    void stopService(pid_t pid)
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        children_.erase(std::find(children_.begin(), children_.end(), pid));
    }

    sockaddr_un busSocket() const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf cuts to the size of sun_path and always terminates it. The path here, such as
        // /tmp/qd-notify-abcdef/run/bus, is 29 characters and fits well.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (runtime_ / "bus").c_str());
        return addr;
    }

    // A socket where a bus would be that takes connections and never speaks.
    void startSilentBus()
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = busSocket();
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Nothing ever calls accept. The kernel still completes connections into the backlog, so a
        // client's connect succeeds and it then waits for a reply that does not come. That differs
        // from having no bus, where connect itself fails.
        ASSERT_EQ(listen(listener_, 8), 0);
    }

    Result run(const std::vector<std::string> &args, const std::map<std::string, std::string> &extra = {})
    {
        // A copy, so that overrides in extra replace entries of env_ for this one run and do not
        // leak into the next case.
        std::map<std::string, std::string> env = env_;
        for (const auto &[k, v] : extra)
            env[k] = v;
        qdtest::Run r{QD_TEST_QUILLDIAL, args, env, work_};
        return qdtest::runProgram(r);
    }

    // Every call the service logged since the last clear.
    std::vector<json> calls()
    {
        std::vector<json> out;
        std::ifstream in(work_ / "calls.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // Also forgets the last run's notification, as in a new session: the
    // next run's first notice replaces none.
    void clearCalls()
    {
        std::ofstream(work_ / "calls.log", std::ios::trunc).flush();
        fs::remove(runtime_ / "quilldial-notification");
    }

    // The file is written and closed before the path is returned, so it can go straight into a
    // --simulate= argument.
    fs::path scenario(const std::string &name, const std::string &text)
    {
        fs::path p = work_ / name;
        std::ofstream(p) << text;
        return p;
    }

    fs::path work_, runtime_;
    std::map<std::string, std::string> env_;
    // In start order, which is also the order TearDown() stops them in.
    std::vector<pid_t> children_;
    // Stays -1 unless startSilentBus() ran, which tells TearDown() whether there is a socket to
    // close.
    int listener_ = -1;
};

// What one notice should show. Urgency uses the levels of the desktop notification specification:
// 1 is normal, 2 is critical. The tables here expect 2 for failures and refusals.
struct Shown {
    std::string summary;
    int urgency;
};

// The run's calls: GetCapabilities first, then Notify calls that each
// replace the first, with our name, icon and desktop entry; no CloseNotification.
void expectNotices(const std::vector<json> &calls, const std::vector<Shown> &want, const std::string &lastBody,
                   const Result &r)
{
    // Has to be fatal: calls[0] and begin() + 1 below are not valid on an empty vector.
    ASSERT_FALSE(calls.empty()) << r;
    EXPECT_EQ(calls[0]["method"], "GetCapabilities");
    std::vector<json> notes(calls.begin() + 1, calls.end());
    // The size check together with the method check in the loop rules out other calls. A
    // CloseNotification would either make the count wrong or fail as not being Notify.
    ASSERT_EQ(notes.size(), want.size()) << json(calls).dump(1) << "\n" << r;
    unsigned first = 0;
    for (size_t i = 0; i < notes.size(); ++i) {
        const json &n = notes[i];
        EXPECT_EQ(n["method"], "Notify");
        EXPECT_EQ(n["app"], "Quilldial");
        EXPECT_EQ(n["icon"], "quilldial");
        EXPECT_EQ(n["summary"], want[i].summary) << n.dump();
        EXPECT_EQ(n["hints"]["urgency"], want[i].urgency) << n.dump();
        EXPECT_EQ(n["hints"]["desktop-entry"], "quilldial") << n.dump();
        EXPECT_EQ(n["actions"], json::array());
        EXPECT_EQ(n["timeout"], -1);
        if (i == 0) {
            // Zero asks for a new notification. The id the service gave it is kept, and later
            // notices must name it in replaces and get it back, so the user sees one notice change
            // instead of several piling up.
            EXPECT_EQ(n["replaces"], 0);
            first = n["id"];
        } else {
            EXPECT_EQ(n["replaces"], first) << n.dump();
            EXPECT_EQ(n["id"], first);
        }
    }
    // Only the last body is checked, and only for containing the text, so callers can pass the
    // part that matters to them. notes.back() needs at least one expected notice.
    std::string body = notes.back()["body"];
    EXPECT_NE(body.find(lastBody), std::string::npos) << body;
}

TEST_F(Notifications, OneNoticePerDialReplacedByItsOutcome)
{
    startBus();
    startService();
    fs::path none = scenario("none.json", R"({"devices": []})");
    fs::path denied = scenario("denied.json", R"({"devices": [{"openStatus": "kIOReturnNotPermitted"}]})");
    fs::path answers =
        scenario("answers.json", R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "NO CARRIER\n"}}}]})");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<Shown> shown;
        std::string body;  // a part of the last notice's body
    };
    for (const Case &c : {
             Case{{"--notify", "--simulate", "tel:+49-30-1234"},
                  0,
                  {{"Dialling +49 30 1234", 1}, {"Dialled +49 30 1234", 1}},
                  "The phone dialled 0301234."},
             Case{{"--notify", "--simulate=" + none.string(), "tel:+49-30-1234"},
                  4,
                  {{"Dialling +49 30 1234", 1}, {"No phone attached", 2}},
                  "Plug in the USB desk phone and click the number again; 'quilldial phones' lists"},
             Case{{"--notify", "--simulate=" + denied.string(), "tel:+49-30-1234"},
                  5,
                  {{"Dialling +49 30 1234", 1}, {"Permission denied on the phone", 2}},
                  "Install the udev rule 70-quilldial.rules that comes with Quilldial, then re-plug the phone or log "
                  "in again."},
             Case{{"--notify", "--simulate=" + answers.string(), "tel:+49-30-1234"},
                  6,
                  {{"Dialling +49 30 1234", 1}, {"Dial failed", 2}},
                  "+49 30 1234\nThe phone refused the number; it answered \"NO CARRIER\"."},
             // A contacts program names the contact and the number's label.
             Case{{"--notify", "--simulate", "--contact-name", "Erika Mustermann", "--label", "work", "dial", "--",
                   "+49 30 1234"},
                  0,
                  {{"Dialling Erika Mustermann", 1}, {"Dialled Erika Mustermann", 1}},
                  "+49 30 1234 (work)\nThe phone dialled 0301234."},
             Case{{"--notify", "--simulate", "dial", "( ) -"}, 7, {{"Number refused", 2}}, "( ) -\nNothing to dial."},
             // The plug-in's own line says why it refused.
             Case{{"--notify", "--simulate", "dial", "+49 30 " + std::string(70, '1')},
                  7,
                  {{"Number refused", 2}},
                  "+49 30 " + std::string(70, '1') + "\nPhone number is too long to dial."},
         }) {
        clearCalls();
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r;
        expectNotices(calls(), c.shown, c.body, r);
    }
}

// The notice that starts a dial says what will be dialled, the outcome what
// was; then what of the number was left out, and, when the locale's country
// and the clock's differ, that and how to set the country.
TEST_F(Notifications, TheBodySaysWhatIsDialledWhatIsLeftOutAndWhoseRules)
{
    startBus();
    startService();
    const std::string hint = "Your locale says United States, your clock says Germany: dialled with the rules of "
                             "US; 'quilldial country set DE'.";
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string starting, outcome;
    };
    for (const Case &c : {
             Case{{"tel:+49-30-1234;ext=55"},
                  {},
                  "The phone dials 0301234.\nExtension \"55\" left out: it is not dialled.",
                  "The phone dialled 0301234.\nExtension \"55\" left out: it is not dialled."},
             Case{{"dial", "030 1234 ext. 99"},
                  {},
                  "The phone dials 0301234.\nExtension \"99\" left out: it is not dialled.",
                  "The phone dialled 0301234.\nExtension \"99\" left out: it is not dialled."},
             Case{{"dial", "+49 30 1234 privat"},
                  {},
                  "The phone dials 0301234.\nLetters \"privat\" left out: they are not dialled.",
                  "The phone dialled 0301234.\nLetters \"privat\" left out: they are not dialled."},
             // A locale of another country than the clock's: the rules used, and how to set the country.
             Case{{"tel:+49-30-1234"},
                  {{"LC_ALL", "en_US.UTF-8"}},
                  "The phone dials 01149301234.\n" + hint,
                  "The phone dialled 01149301234.\n" + hint},
             // The locale's value holds control characters: its country is read, nothing of it shown raw.
             Case{{"tel:+49-30-1234"},
                  {{"LC_ALL", "en_US.UTF-8\x1b[2J"}},
                  "The phone dials 01149301234.\n" + hint,
                  "The phone dialled 01149301234.\n" + hint},
             // The same country, or a clock in no country: nothing to point out.
             Case{{"tel:+49-30-1234"},
                  {{"LC_ALL", "en_US.UTF-8"}, {"TZ", "America/Chicago"}},
                  "The phone dials 01149301234.",
                  "The phone dialled 01149301234."},
             Case{{"tel:+49-30-1234"},
                  {{"LC_ALL", "en_US.UTF-8"}, {"TZ", "UTC"}},
                  "The phone dials 01149301234.",
                  "The phone dialled 01149301234."},
             // The country the user chose needs no word.
             Case{{"--country", "DE", "tel:+49-30-1234"}, {}, "The phone dials 0301234.", "The phone dialled 0301234."},
             // A locale without a country: the default rules, and how to set one.
             Case{{"tel:+49-30-1234"},
                  {{"LC_ALL", "C.UTF-8"}},
                  "The phone dials 0049301234.\nThe default dialling rules were used: LC_ALL=C.UTF-8 names no country; "
                  "set your country with 'quilldial country set CC'.",
                  "The phone dialled 0049301234.\nThe default dialling rules were used: LC_ALL=C.UTF-8 names no "
                  "country; set your country with 'quilldial country set CC'."},
         }) {
        clearCalls();
        std::vector<std::string> args{"--notify", "--simulate"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args, c.env);
        EXPECT_EQ(r.status, 0) << r;
        std::vector<json> all = calls();
        ASSERT_EQ(all.size(), 3u) << json(all).dump(1) << r;
        EXPECT_EQ(all[1]["body"], c.starting) << r;
        EXPECT_EQ(all[2]["body"], c.outcome) << r;
    }
}

// A failure's notification says in words what happened and what to do; the
// command, the escaped bytes and the status code are in the report on
// standard error, never in the notification.
TEST_F(Notifications, AFailureIsToldInWordsAndTheReportKeepsTheCodes)
{
    startBus();
    startService();
    struct Case {
        const char *scenario;
        int status;
        std::string words;   // a part of the notification's body
        std::string report;  // a part of the closing line on standard error
    };
    for (
        const Case &c : {
            Case{R"({"devices": [{"phone": {"stalls": [{"request": "out", "command": "AT1D"}]}}]})", 6,
                 "The phone stopped the dial.", "\"AT1D0301234\\n\": the phone stalled the request (e0da0006)"},
            Case{R"({"devices": [{"realTimeouts": false, "phone": {"silent": true}}]})", 6, "The phone did not answer.",
                 "\"ATZ\\n\": waiting for its reply: no answer within the timeout (e0da0007)"},
            Case{R"({"devices": [{"phone": {"stalls": [{"request": "in", "nth": 8}]}}]})", 6,
                 "The phone stopped the dial.", "fetching its reply: the phone stalled the request (e0da0006)"},
            Case{R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "NO\u001b[2J CARRIER\r\n"}}}]})", 6,
                 "The phone refused the number; it answered \"NO [2J CARRIER\".",
                 "the phone answered \"NO\\033[2J CARRIER\" to AT1D0301234"},
            Case{R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "\r\n"}}}]})", 6,
                 "The phone refused the number without a word.", "the phone answered \"\" to AT1D0301234"},
            Case{
                R"({"devices": [], "failures": [{"op": "IOServiceGetMatchingServices", "status": "kIOReturnNoMemory"}]})",
                9, "The USB devices could not be listed.", "cannot list the USB devices: out of memory (e0da0009)"},
        }) {
        clearCalls();
        fs::path file = scenario("failure.json", c.scenario);
        Result r = run({"--notify", "--simulate=" + file.string(), "tel:+49-30-1234"});
        EXPECT_EQ(r.status, c.status) << c.scenario << "\n" << r;
        EXPECT_NE(lastLine(r.err).find(c.report), std::string::npos) << c.scenario << "\n" << r;
        std::vector<json> all = calls();
        ASSERT_FALSE(all.empty()) << r;
        const std::string body = all.back()["body"];
        EXPECT_NE(body.find(c.words), std::string::npos) << body;
        // No command, no escape, no status code (eight hex digits, a letter among them).
        static const std::regex code("\\b(?=[0-9a-f]*[a-f])[0-9a-f]{8}\\b|\\\\[0-9nrx]|AT1D|ATZ|\x1b");
        EXPECT_FALSE(std::regex_search(body, code)) << body;
    }
}

// The notifications speak the user's language (the catalogs of po/): German
// and Japanese, the number and what it dials as arguments of the messages.
TEST_F(Notifications, TheNotificationsSpeakTheUsersLanguage)
{
    startBus();
    startService();
    for (const char *locale : {"de_DE.UTF-8", "ja_JP.UTF-8"}) {
        locale_t there = newlocale(LC_ALL_MASK, locale, nullptr);
        ASSERT_NE(there, nullptr) << locale << " is missing: tools/deps makes it";
        freelocale(there);
    }
    fs::path denied = scenario("denied.json", R"({"devices": [{"openStatus": "kIOReturnNotPermitted"}]})");
    struct Case {
        std::map<std::string, std::string> env;
        std::string simulate;
        int status;
        std::vector<std::string> summaries;
        std::string body;  // a part of the last notice's body
    };
    // An empty LANGUAGE leaves the choice to the locale.
    const std::map<std::string, std::string> german = {{"LANGUAGE", ""},
                                                       {"LC_ALL", "de_DE.UTF-8"},
                                                       {"TZ", "Europe/Berlin"}};
    const std::map<std::string, std::string> japanese = {{"LANGUAGE", ""},
                                                         {"LC_ALL", "ja_JP.UTF-8"},
                                                         {"TZ", "Asia/Tokyo"}};
    for (const Case &c : {
             Case{german,
                  "--simulate",
                  0,
                  {"+49 30 1234 wird gewählt", "+49 30 1234 gewählt"},
                  "Das Telefon hat 0301234 gewählt."},
             Case{german,
                  "--simulate=" + denied.string(),
                  5,
                  {"+49 30 1234 wird gewählt", "Zugriff auf das Telefon verweigert"},
                  "70-quilldial.rules"},
             Case{japanese,
                  "--simulate",
                  0,
                  {"+49 30 1234 に発信中", "+49 30 1234 に発信しました"},
                  "電話機が 01049301234 を発信しました。"},
             Case{japanese,
                  "--simulate=" + denied.string(),
                  5,
                  {"+49 30 1234 に発信中", "電話機へのアクセス権がありません"},
                  "70-quilldial.rules"},
         }) {
        clearCalls();
        Result r = run({"--notify", c.simulate, "tel:+49-30-1234"}, c.env);
        EXPECT_EQ(r.status, c.status) << r;
        std::vector<json> all = calls();
        std::vector<std::string> summaries;
        for (const json &n : all)
            if (n["method"] == "Notify") summaries.push_back(n["summary"]);
        EXPECT_EQ(summaries, c.summaries) << r;
        ASSERT_FALSE(all.empty()) << r;
        const std::string body = all.back()["body"];
        EXPECT_NE(body.find(c.body), std::string::npos) << body;
    }
}

TEST_F(Notifications, ASecondDialSaysItWaitsForTheFirst)
{
    startBus();
    startService();
    // The first dial is this test, holding the lock.
    int held = open((runtime_ / "quilldial-simulated-dial.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    qdtest::Run second{QD_TEST_QUILLDIAL, {"--notify", "--simulate", "tel:+49-30-1234"}, env_, work_};
    second.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress();
    qdtest::Started started = qdtest::startProgram(second);
    EXPECT_TRUE(waitFor([&] {
        std::vector<json> c = calls();
        return c.size() >= 2 && c[1]["summary"] == "Waiting for another dial";
    }));
    close(held);
    Result r = qdtest::waitProgram(started);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: another dial is still going on; waiting for it to end (at most 60 s)")) << r;
    expectNotices(calls(), {{"Waiting for another dial", 1}, {"Dialling +49 30 1234", 1}, {"Dialled +49 30 1234", 1}},
                  "The phone dialled 0301234.", r);
}

// The summaries the service was asked to show, in order.
std::vector<std::string> summaries(const std::vector<json> &calls)
{
    std::vector<std::string> out;
    for (const json &c : calls)
        if (c["method"] == "Notify") out.push_back(c["summary"]);
    return out;
}

// A service that answers late is not given up on: the outcome of the dial
// (here a failed one) still reaches it, each notice within its own bound.
TEST_F(Notifications, ALateAnswerDoesNotSilenceTheNotifier)
{
    startBus();
    fs::path answers =
        scenario("answers.json", R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "NO CARRIER\n"}}}]})");
    struct Case {
        const char *what;
        std::vector<std::string> service;
    };
    for (const Case &c : {Case{"the first answer after 1.5 s", {"--delay-first-ms", "1500"}},
                          Case{"no answer at all", {"--delay-ms", "20000"}}}) {
        SCOPED_TRACE(c.what);
        pid_t service = startService(c.service);
        clearCalls();
        auto start = std::chrono::steady_clock::now();
        Result r = run({"--notify", "--simulate=" + answers.string(), "tel:+49-30-1234"});
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 6) << r;
        EXPECT_TRUE(hasLine(r.err, "quilldial: no desktop notification: the notification service did not answer "
                                   "within 1000 ms"))
            << r;
        // The outcome is the last line of the report, and is shown.
        EXPECT_EQ(lastLine(r.err), "quilldial: dial failed: the phone answered \"NO CARRIER\" to AT1D0301234") << r;
        std::vector<json> all = calls();
        EXPECT_EQ(summaries(all), (std::vector<std::string>{"Dialling +49 30 1234", "Dial failed"})) << r;
        if (!all.empty()) {
            EXPECT_EQ(all.back()["hints"]["urgency"], 2);
        }
        // One bound waited for the slow answer, none for the outcome's.
        EXPECT_LT(took, 2.5) << r;
        stopService(service);
    }
}

// An answer that comes late is still taken: when it has come by the
// outcome (here while the phone dials, with its real pauses), the outcome
// replaces the notice it answered.
TEST_F(Notifications, ALateAnswerStillGivesTheNoticeToReplace)
{
    startBus();
    startService({"--delay-first-ms", "1500"});
    clearCalls();
    std::map<std::string, std::string> env = env_;
    env.erase("LD_PRELOAD");  // the dial's pauses slept: about 2 s
    qdtest::Run dial{QD_TEST_QUILLDIAL, {"--notify", "--simulate", "tel:+49-30-1234"}, env, work_};
    Result r = qdtest::runProgram(dial);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(hasLine(r.err, "quilldial: no desktop notification: the notification service did not answer "
                               "within 1000 ms"))
        << r;
    std::vector<json> notices;
    for (const json &c : calls())
        if (c["method"] == "Notify") notices.push_back(c);
    ASSERT_EQ(notices.size(), 2u) << json(calls()).dump(1);
    EXPECT_EQ(notices[0]["summary"], "Dialling +49 30 1234");
    EXPECT_EQ(notices[1]["summary"], "Dialled +49 30 1234");
    EXPECT_EQ(notices[1]["replaces"], notices[0]["id"]) << json(notices).dump(1);
}

// The first notice of a dial replaces the last one of the dial before (a
// critical failure may stay until dismissed), as long as the same service
// shows them; a link in place of the file is not followed.
TEST_F(Notifications, ANewDialReplacesTheLastDialsNotification)
{
    startBus();
    pid_t service = startService();
    fs::path none = scenario("none.json", R"({"devices": []})");
    const fs::path kept = runtime_ / "quilldial-notification";
    auto firstReplaces = [&](const std::vector<json> &all) -> int {
        for (const json &c : all)
            if (c["method"] == "Notify") return c["replaces"];
        return -1;
    };
    auto lastId = [&](const std::vector<json> &all) -> int { return all.empty() ? -1 : int(all.back()["id"]); };

    clearCalls();
    Result r = run({"--notify", "--simulate=" + none.string(), "tel:+49-30-1234"});
    EXPECT_EQ(r.status, 4) << r;
    std::vector<json> first = calls();
    ASSERT_EQ(summaries(first), (std::vector<std::string>{"Dialling +49 30 1234", "No phone attached"})) << r;
    struct stat st {};
    ASSERT_EQ(lstat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Calls are kept across runs: the second run's first notice replaces the
    // first run's last.
    std::ofstream(work_ / "calls.log", std::ios::trunc).flush();
    r = run({"--notify", "--simulate", "tel:+49-30-1234"});
    EXPECT_EQ(r.status, 0) << r;
    std::vector<json> second = calls();
    EXPECT_EQ(summaries(second), (std::vector<std::string>{"Dialling +49 30 1234", "Dialled +49 30 1234"})) << r;
    EXPECT_EQ(firstReplaces(second), lastId(first)) << json(second).dump(1);

    // A link where the file was is not read, and is replaced, not followed.
    const fs::path elsewhere = work_ / "elsewhere";
    fs::rename(kept, elsewhere);
    const std::string before = qdtest::readFile(elsewhere);
    fs::create_symlink(elsewhere, kept);
    std::ofstream(work_ / "calls.log", std::ios::trunc).flush();
    r = run({"--notify", "--simulate", "tel:+49-30-1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(firstReplaces(calls()), 0) << json(calls()).dump(1);
    EXPECT_EQ(qdtest::readFile(elsewhere), before);
    ASSERT_EQ(lstat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Another service (here the same program started again) never had that
    // id: its first notice replaces none.
    stopService(service);
    startService();
    std::ofstream(work_ / "calls.log", std::ios::trunc).flush();
    r = run({"--notify", "--simulate", "tel:+49-30-1234"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(firstReplaces(calls()), 0) << json(calls()).dump(1);
}

// An interrupt ends the wait for a service that does not answer at once:
// the dial stops as it would without notifications, and its interruption
// is still sent.
TEST_F(Notifications, AnInterruptEndsTheWaitForTheService)
{
    startBus();
    startService({"--delay-ms", "20000"});
    clearCalls();
    qdtest::Run dial{QD_TEST_QUILLDIAL, {"--notify", "--simulate", "tel:+49-30-1234"}, env_, work_};
    qdtest::Started started = qdtest::startProgram(dial);
    ASSERT_TRUE(waitFor([&] { return summaries(calls()).size() == 1; }, std::chrono::seconds(30)));
    auto interrupted = std::chrono::steady_clock::now();
    kill(started.pid, SIGINT);
    Result r = qdtest::waitProgram(started);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - interrupted).count();
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_EQ(lastLine(r.err), "quilldial: interrupted by SIGINT before the dial command was sent: nothing was dialled")
        << r;
    EXPECT_EQ(summaries(calls()), (std::vector<std::string>{"Dialling +49 30 1234", "Dial interrupted"})) << r;
    // Not the second the service is given otherwise.
    EXPECT_LT(took, 0.9) << r;
}

TEST_F(Notifications, MarkupIsEscapedForAServiceThatReadsIt)
{
    startBus();
    startService({"--markup"});
    // The name carries all three characters that need escaping, and the number has no digits. The
    // dial is therefore refused with status 7 and gives one notice, whose body holds both name and
    // number.
    std::ofstream(work_ / "c.vcf") << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Tom & Jerry <Co>\r\nTEL:( ) -\r\nEND:VCARD\r\n";
    Result r = run({"--notify", "--simulate", "dial", "--contacts", (work_ / "c.vcf").string(), "tom"});
    EXPECT_EQ(r.status, 7) << r;
    expectNotices(calls(), {{"Number refused", 2}}, "Tom &amp; Jerry &lt;Co&gt;, ( ) -\nNothing to dial.", r);
}

// Without notifications a dial ends as it would without --notify, with one
// line saying why nothing was shown. The program waits at most a second for
// the bus; the bound below leaves a second more for a loaded machine.
class WithoutNotifications : public Notifications {
protected:
    // Dials twice in the same environment, first without --notify as the baseline. Output must
    // match that run, and only the difference in time is bounded, so the program's own start-up
    // and dialling time does not count against the limit.
    void expectPlainDial(const std::string &why, const std::map<std::string, std::string> &extra = {})
    {
        auto timed = [&](const std::vector<std::string> &args) {
            auto start = std::chrono::steady_clock::now();
            Result r = run(args, extra);
            return std::make_pair(r, std::chrono::steady_clock::now() - start);
        };
        auto [plain, plainTime] = timed({"--simulate", "tel:+49-30-1234"});
        auto [r, time] = timed({"--notify", "--simulate", "tel:+49-30-1234"});
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(lastLine(r.err), "quilldial: dialled 0301234") << r;
        EXPECT_TRUE(hasLine(r.err, "quilldial: no desktop notification: " + why)) << r;
        EXPECT_EQ(r.out, plain.out);
        EXPECT_LT(std::chrono::duration<double>(time - plainTime).count(), 2.0) << r;
    }
};

TEST_F(WithoutNotifications, NoBus) { expectPlainDial("no session bus"); }

TEST_F(WithoutNotifications, ABusWithoutTheService)
{
    startBus();
    expectPlainDial("no notification service on the session bus");
}

TEST_F(WithoutNotifications, AServiceThatNeverAnswers)
{
    startBus();
    // A delay of 20000 ms is far beyond the 1000 ms the program allows, so the run must give up
    // rather than get a late answer.
    startService({"--delay-ms", "20000"});
    expectPlainDial("the notification service did not answer within 1000 ms",
                    {{"DBUS_SESSION_BUS_ADDRESS", busAddress()}});
}

TEST_F(WithoutNotifications, ABusThatNeverAnswers)
{
    startSilentBus();
    expectPlainDial("the session bus did not answer within 1000 ms");
}

}  // namespace
