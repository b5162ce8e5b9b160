// The dial's stages in this process, on the built bundle and the simulated
// phone: which events a listener gets, in which order, with what, and the
// exit status; and the report's core on transcripts made by hand.
#include "desktop/dial_notices.h"
#include "dial/dial.h"
#include "dial/terminal_report.h"
#include "pauses.h"

#include "atdial/protocol.h"
#include "qd/iousb.h"
#include "usb/IOUSBServices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qd::host;
using qd::usb::EntryKind;
using qd::usb::TranscriptEntry;

// Each event as a word, and what came with the last of each kind.
class Recorder : public DialListener {
public:
    std::vector<std::string> events;
    // Overwritten by each event that stores one, so after a run it is the plan of the last such
    // event. starting and wouldDial do not store theirs.
    DialPlan plan;
    // Holds a placeholder until refused() is called, so it means something only when "refused" is
    // among the events.
    Refusal refusal{Refusal::NotEnabled, ""};
    DialConclusion conclusion;
    std::vector<UsbStep::Kind> steps;

    void begun(const DialRequest &) override { events.push_back("begun"); }
    void refused(const DialRequest &, const DialPlan &p, const Refusal &r) override
    {
        events.push_back("refused");
        plan = p;
        refusal = r;
    }
    void chosen(const DialRequest &, const DialPlan &p) override
    {
        events.push_back("chosen");
        plan = p;
    }
    void learned(const DialRequest &, const DialPlan &p) override
    {
        events.push_back("learned");
        plan = p;
    }
    void wouldDial(const DialRequest &, const DialPlan &) override { events.push_back("wouldDial"); }
    void lockUnavailable(const DialRequest &, const std::string &) override { events.push_back("lockUnavailable"); }
    void waiting(const DialRequest &, int) override { events.push_back("waiting"); }
    void starting(const DialRequest &, const DialPlan &) override { events.push_back("starting"); }
    void cannotDial(const DialRequest &, const std::string &) override { events.push_back("cannotDial"); }
    void usb(const TranscriptEntry &, const std::vector<UsbStep> &s) override
    {
        // A run of usb calls becomes one word, so the expected lists do not depend on how many
        // transcript entries a dial makes. The steps are still gathered from all the calls.
        if (events.empty() || events.back() != "usb") events.push_back("usb");
        for (const UsbStep &step : s)
            steps.push_back(step.kind);
    }
    void concluded(const DialRequest &, const DialPlan &p, const DialConclusion &c) override
    {
        events.push_back("concluded");
        plan = p;
        conclusion = c;
    }
};

// Runs whole dials against the simulated phone with the home and data folders moved to a temporary
// folder, so that files in the real home do not affect the results.
class DialStages : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qd-dial-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ + "/xdg").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        // A German locale goes with the country DE and the national form 0301234 that the tests
        // expect for +49 30 1234.
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        // The record of pauses lives outside the fixture; left uncleared, pauses from an earlier
        // test could fail the dry run's check that there were none.
        qdtest::clearPauses();
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    // Runs one dial to its end and returns the exit status: in these tests 0 for success, 4 for no
    // phone, 6 for a failed dial and 7 for a number refused by the plug-in. An empty scenario
    // leaves the simulator's default, a phone at port 1-2. The listener is passed by reference and
    // must outlive the run.
    int dial(const std::string &number, DialListener *r, bool dryRun = false, const std::string &scenario = "",
             const std::string &phone = "")
    {
        DialSetup setup;
        setup.dryRun = dryRun;
        setup.usb.simulate = true;
        if (!scenario.empty()) {
            // No file of this name is written here; the scenario's JSON is handed over as text.
            setup.usb.scenario = "scenario.json";
            setup.usb.scenarioText = scenario;
        }
        setup.plugIn.bundle = QD_TEST_BUNDLE;
        setup.phone = phone;
        Dial d(std::move(setup), DialRequest{number, "work", "Erika", {}, ""});
        // Must come before run(), or the listener would miss "begun".
        d.listen(*r);
        return d.run();
    }

    std::string home_;
};

TEST_F(DialStages, ADialTellsEachStageInTurnAndEndsDialled)
{
    Recorder r;
    EXPECT_EQ(dial("+49 30 1234", &r), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"begun", "chosen", "learned", "starting", "usb", "concluded"}));
    // The country code 49 is dropped and the trunk 0 put before 30, which gives 0301234.
    EXPECT_EQ(r.plan.dialString, "0301234");
    EXPECT_EQ(r.plan.country.code, "DE");
    EXPECT_EQ(r.plan.rules.phoneCode, "49");
    EXPECT_EQ(r.conclusion.usb.outcome, Outcome::Dialled);
    EXPECT_EQ(r.conclusion.usb.dialledOn, std::vector<std::string>{"1-2"});
    EXPECT_FALSE(r.conclusion.objectsLeft);
    // Eight exchanges: each sent and answered; the phone found first.
    ASSERT_EQ(r.steps.size(), 17u);
    EXPECT_EQ(r.steps.front(), UsbStep::PhoneFound);
    EXPECT_EQ(closingLine(r.conclusion, r.plan), "dialled 0301234");
}

TEST_F(DialStages, ADryRunReachesNoPhone)
{
    Recorder r;
    // The extension changes neither the status nor the dial string; it shows up only as a note in
    // the plan.
    EXPECT_EQ(dial("+49 30 1234 x 99", &r, true), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"begun", "chosen", "learned", "wouldDial"}));
    EXPECT_EQ(r.plan.dialString, "0301234");
    EXPECT_EQ(r.plan.notes, std::vector<std::string>{"extension \"99\" left out: it is not dialled"});
    EXPECT_TRUE(qdtest::pauses().empty());
}

TEST_F(DialStages, ANumberThePlugInRefusesNeverReachesThePhone)
{
    Recorder r;
    // Seventy digits are too many for the plug-in. "learned" still precedes "refused", so the
    // refusal falls after the plan is filled in but before "starting" or any USB traffic.
    EXPECT_EQ(dial(std::string(70, '1'), &r), 7);
    EXPECT_EQ(r.events, (std::vector<std::string>{"begun", "chosen", "learned", "refused"}));
    EXPECT_EQ(r.refusal.why, Refusal::ByPlugIn);
    EXPECT_EQ(r.refusal.plugInLine, "Phone number is too long to dial");
}

TEST_F(DialStages, AFailedDialCommandAndAMissingPhoneConcludeSo)
{
    // In a raw string \n stays two characters, which the JSON reader turns into the newline that
    // ends the command. The key must therefore match the whole command, newline included.
    const std::string noCarrier = R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "NO CARRIER\n"}}}]})";
    Recorder failed;
    EXPECT_EQ(dial("+49 30 1234", &failed, false, noCarrier), 6);
    // Ends the test when there is no failure, since the next line dereferences it.
    ASSERT_TRUE(failed.conclusion.usb.firstFailure);
    EXPECT_EQ(failed.conclusion.usb.firstFailure->stage, ExchangeFailure::Answer);
    EXPECT_EQ(closingLine(failed.conclusion, failed.plan),
              "dial failed: the phone answered \"NO CARRIER\" to AT1D0301234");

    Recorder missing;
    // Port 9-9 is asked for while the phone sits at 1-2. The dial ends with status 4 and lists the
    // attached port instead of falling back to it.
    EXPECT_EQ(dial("+49 30 1234", &missing, false, "", "9-9"), 4);
    EXPECT_EQ(missing.conclusion.chosenPort, "9-9");
    EXPECT_EQ(missing.conclusion.attached, std::vector<std::string>{"1-2"});
    EXPECT_EQ(closingLine(missing.conclusion, missing.plan), "no phone at USB port 9-9 (phones attached at: 1-2)");
}

// The notices the desktop listener gives, as a notifier gets them.
class NoticeRecorder : public Notifier {
public:
    // Holds copies in the order shown, so they can be read after the dial has ended.
    std::vector<Notice> shown;
    void show(const Notice &n) override { shown.push_back(n); }
    std::string problem() const override { return ""; }
};

// One notice for the dial and one for its outcome, each in words for people:
// no command, escaped byte or status code in them.
TEST_F(DialStages, TheDesktopIsToldTheDialAndItsOutcomeInWords)
{
    struct Case {
        std::string number, scenario;
        int status;
        std::vector<std::string> summaries;
        Urgency last;
        std::string inLastBody;
    };
    // Names just the start of the dial command, so the stall hits the sending of AT1D0301234 and
    // the set-up commands before it go through.
    const std::string stalled = R"({"devices": [{"phone": {"stalls": [{"request": "out", "command": "AT1D"}]}}]})";
    // The refused number gets a single notice, because the dial does not reach the point where
    // "Dialling" is announced. The other cases get two.
    for (const Case &c : {
             Case{"+49 30 1234", "", 0, {"Dialling Erika", "Dialled Erika"}, Urgency::Normal, "0301234"},
             Case{"+49 30 1234",
                  R"({"devices": [{"phone": {"replies": {"AT1D0301234\n": "NO CARRIER\n"}}}]})",
                  6,
                  {"Dialling Erika", "Dial failed"},
                  Urgency::Critical,
                  "NO CARRIER"},
             Case{"+49 30 1234", stalled, 6, {"Dialling Erika", "Dial failed"}, Urgency::Critical, "stopped"},
             Case{std::string(70, '1'), "", 7, {"Number refused"}, Urgency::Critical, "too long"},
         }) {
        SCOPED_TRACE(c.scenario.empty() ? c.number : c.scenario);
        NoticeRecorder notifier;
        DesktopReport report(notifier);
        EXPECT_EQ(dial(c.number, &report, false, c.scenario), c.status);
        // The loop below indexes shown by the expected count and back() needs an element, so a
        // wrong size has to end the test.
        ASSERT_EQ(notifier.shown.size(), c.summaries.size());
        for (std::size_t i = 0; i < c.summaries.size(); ++i) {
            const Notice &n = notifier.shown[i];
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // summary may go on after the expected words.
            EXPECT_EQ(n.summary.rfind(c.summaries[i], 0), 0u) << n.summary;
            // Looks for command text, escaped or raw line ends and status codes in the body. The
            // phone's own "NO CARRIER" passes, as it contains none of these.
            for (const char *code : {"AT", "\\n", "\n\"", "0x", "e000", "kIO"})
                EXPECT_EQ(n.body.find(code), std::string::npos) << code << " in " << n.body;
        }
        EXPECT_EQ(notifier.shown.back().urgency, c.last);
        EXPECT_NE(notifier.shown.back().body.find(c.inLastBody), std::string::npos) << notifier.shown.back().body;
        EXPECT_TRUE(report.shown());
    }
}

// Transcripts by hand.
TranscriptEntry entry(EntryKind kind, std::string data = "", qd::usb::Status status = 0, std::string port = "1-2")
{
    TranscriptEntry e;
    e.kind = kind;
    e.vendorId = 0x0681;
    e.productId = 0x0022;
    e.bus = 1;
    e.address = 2;
    e.port = port;
    e.data.assign(data.begin(), data.end());
    e.status = status;
    return e;
}

// One complete exchange in the order the report expects: the command goes out, the ready
// notification arrives on the pipe, then the reply is fetched. The failure cases below build their
// entries singly so as to break off partway.
std::vector<TranscriptEntry> exchange(const std::string &command, const std::string &reply, std::string port = "1-2")
{
    return {entry(EntryKind::ControlOut, command, 0, port), entry(EntryKind::ReadPipe, "5\x03", 0, port),
            entry(EntryKind::ControlIn, reply, 0, port)};
}

TEST(DialReportCore, TranscriptsGiveTheirOutcomeAndClosingLine)
{
    // The stall and the timeout reappear in the closing lines as hex codes, while the denied and
    // busy statuses decide the outcome and are told in words alone.
    const auto stalled = static_cast<qd::usb::Status>(kIOUSBPipeStalled);
    const auto denied = static_cast<qd::usb::Status>(kIOReturnNotPermitted);
    const auto busy = static_cast<qd::usb::Status>(kIOReturnExclusiveAccess);
    const auto timeout = static_cast<qd::usb::Status>(kIOReturnTimeout);
    struct Case {
        const char *what;
        std::vector<TranscriptEntry> transcript;
        Outcome outcome;
        std::string line;
    };
    auto join = [](std::initializer_list<std::vector<TranscriptEntry>> parts) {
        std::vector<TranscriptEntry> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // What precedes the exchanges of a phone: it is matched, then opened. The denied and busy
    // cases carry their status on the open entry and have no exchange at all.
    const std::vector<TranscriptEntry> found = {entry(EntryKind::DeviceMatched), entry(EntryKind::DeviceOpen)};
    const std::vector<TranscriptEntry> second = {entry(EntryKind::DeviceMatched, "", 0, "3-7"),
                                                 entry(EntryKind::DeviceOpen, "", 0, "3-7")};
    // "silent" and "never ready" differ in the pipe entry: the first has one with a timeout
    // status, the second stops after the command, so the missing notification can be told only
    // from the end of the transcript. In "no carrier" the reply ends in \r\n, and neither
    // character reaches the closing line.
    for (const Case &c : {
             Case{"dialled", join({found, exchange("ATZ\n", "OK\n"), exchange("AT1D0301234\n", "OK\n")}),
                  Outcome::Dialled, "dialled 0301234"},
             Case{"two phones",
                  join({found, exchange("AT1D0301234\n", "OK\n"), second, exchange("AT1D0301234\n", "OK\n", "3-7")}),
                  Outcome::Dialled, "dialled 0301234 on the phones at 1-2 and 3-7"},
             Case{"no carrier", join({found, exchange("AT1D0301234\n", "NO CARRIER\r\n")}), Outcome::Failed,
                  "dial failed: the phone answered \"NO CARRIER\" to AT1D0301234"},
             Case{"stalled send", join({found, {entry(EntryKind::ControlOut, "ATZ\n", stalled)}}), Outcome::Failed,
                  "dial failed at \"ATZ\\n\": the phone stalled the request (e0da0006)"},
             Case{"silent",
                  join({found, {entry(EntryKind::ControlOut, "ATZ\n"), entry(EntryKind::ReadPipe, "", timeout)}}),
                  Outcome::Failed,
                  "dial failed at \"ATZ\\n\": waiting for its reply: no answer within the timeout (e0da0007)"},
             Case{"never ready", join({found, {entry(EntryKind::ControlOut, "ATZ\n")}}), Outcome::Failed,
                  "dial failed at \"ATZ\\n\": the phone gave no ready notification"},
             Case{"denied",
                  {entry(EntryKind::DeviceMatched), entry(EntryKind::DeviceOpen, "", denied)},
                  Outcome::PermissionDenied,
                  "permission denied: this user may not open the phone"},
             Case{"busy",
                  {entry(EntryKind::DeviceMatched), entry(EntryKind::DeviceOpen, "", busy)},
                  Outcome::Busy,
                  "dial failed: the phone is in use by another program"},
             Case{"none", {}, Outcome::NoPhone, "no phone attached (looked for USB 0681:0022)"},
         }) {
        // A report gathers state from the entries it is given, so each case starts with a new one.
        DialReport report;
        for (const TranscriptEntry &e : c.transcript)
            report.onEntry(e);
        DialResult result = report.result("0301234");
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(closingLine(result), c.line) << c.what;
    }
}

TEST(DialReportCore, StepsNameTheExchangeInHandAndASetUpAnswerThatIsNotOk)
{
    DialReport report;
    std::vector<std::pair<UsbStep::Kind, std::string>> told;
    // Strings together the steps returned for the three entries. The reply entry carries only the
    // reply's bytes, so the command named in Replied and SetUpAnswered has to be remembered from
    // the entry that sent it.
    for (const TranscriptEntry &e : exchange("AT^SGACI?\n", "ERROR\n"))
        for (const UsbStep &s : report.onEntry(e))
            told.emplace_back(s.kind, std::string(s.command.begin(), s.command.end()));
    EXPECT_EQ(told, (std::vector<std::pair<UsbStep::Kind, std::string>>{{UsbStep::Sent, "AT^SGACI?\n"},
                                                                        {UsbStep::Replied, "AT^SGACI?\n"},
                                                                        {UsbStep::SetUpAnswered, "AT^SGACI?\n"}}));
    // A set-up command answered otherwise is no failure of the dial.
    EXPECT_EQ(report.result("0301234").failures, 0);
}

TEST(DialReportCore, AnInterruptedDialSaysWhetherTheDialCommandHadGoneOut)
{
    DialReport before, after;
    // This report has been given no entries, so no dial command can have gone out. The numbers 2
    // and 15 are the signals SIGINT and SIGTERM.
    before.interrupted(2);
    // The empty reply leaves open whether the phone accepted the command, so the closing line can
    // say only that it may be dialling.
    for (const TranscriptEntry &e : exchange("AT1D0301234\n", ""))
        after.onEntry(e);
    after.interrupted(15);
    EXPECT_EQ(closingLine(before.result("0301234")),
              "interrupted by SIGINT before the dial command was sent: nothing was dialled");
    EXPECT_EQ(closingLine(after.result("0301234")),
              "interrupted by SIGTERM after the dial command " QD_DIAL_COMMAND_PREFIX
              "0301234 had gone out: the phone may be dialling");
}

}  // namespace
