// Scenario files: the shipped examples, the documented one, and bad fields.
#include "fixture.h"

#include <fstream>
#include <sstream>

namespace usbsim {
namespace {

// Streams the whole file into one string. A file that cannot be opened gives an empty string
// rather than an error, so a wrong path shows up below as a failed parse or as a json block that
// is not found.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Paths are built by appending to this root, and the added parts bring their own leading slash.
const std::string kSource = QD_SOURCE_DIR;

// Fields are compared one by one, so a field added to SimDeviceConfig is covered only once it has
// a line here.
void expectSameDevice(const SimDeviceConfig &a, const SimDeviceConfig &b)
{
    EXPECT_EQ(a.vendorId, b.vendorId);
    EXPECT_EQ(a.productId, b.productId);
    EXPECT_EQ(a.bus, b.bus);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.openStatus, b.openStatus);
    // The loop indexes both lists by the same i, so the sizes must agree first. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.configurations.size(), b.configurations.size());
    // Comparing the built descriptor bytes covers interfaces, settings and endpoints in one step,
    // without walking the nested structures.
    for (std::size_t i = 0; i < a.configurations.size(); ++i)
        EXPECT_EQ(buildConfigurationDescriptor(a.configurations[i]), buildConfigurationDescriptor(b.configurations[i]));
    EXPECT_EQ(a.phone.defaultReply, b.phone.defaultReply);
    EXPECT_EQ(a.phone.notReady, b.phone.notReady);
    EXPECT_EQ(a.phone.readyLength, b.phone.readyLength);
    EXPECT_EQ(a.phone.silent, b.phone.silent);
}

TEST(Scenario, ShippedExamples)
{
    std::string error;
    // parseScenario returns null on failure and puts the reason in error, which is why the ASSERT
    // on the result prints it.
    auto def = parseScenario(readFile(kSource + "/scenarios/default-phone.json"), &error);
    ASSERT_TRUE(def) << error;
    ASSERT_EQ(def->simDevices().size(), 1u);
    // Ties the shipped file to the built-in default: a change to one of them needs the same change
    // in the other.
    expectSameDevice(def->simDevices()[0]->config(), defaultPhoneConfig());
    // An empty scenario is the default phone too; an empty device list is an empty bus.
    auto empty = parseScenario("{}", &error);
    ASSERT_TRUE(empty) << error;
    // No size check comes first here, so at(0) is used: an empty list throws and fails the test
    // instead of reading past the end.
    expectSameDevice(empty->simDevices().at(0)->config(), defaultPhoneConfig());
    EXPECT_TRUE(parseScenario("{\"devices\": []}", &error)->simDevices().empty());

    auto two = parseScenario(readFile(kSource + "/scenarios/two-phones.json"), &error);
    ASSERT_TRUE(two) << error;
    // The file holds three devices despite its name. The next checks pin the second one's product
    // id and the third one's bus and notReady count.
    ASSERT_EQ(two->simDevices().size(), 3u);
    EXPECT_EQ(two->simDevices()[1]->productId(), 0x0023);
    EXPECT_EQ(two->simDevices()[2]->busNumber(), 3);
    EXPECT_EQ(two->simDevices()[2]->config().phone.notReady, 2);

    auto failing = parseScenario(readFile(kSource + "/scenarios/failing-phone.json"), &error);
    ASSERT_TRUE(failing) << error;
    const PhoneBehaviour &phone = failing->simDevices().at(0)->config().phone;
    ASSERT_EQ(phone.stalls.size(), 1u);
    // A scenario gives a stall's direction as "out" or "in", and it is kept as a request type
    // byte. Bit 7 of 0x42 is clear, which in USB means host to device.
    EXPECT_EQ(phone.stalls[0].bmRequestType, 0x42);
    EXPECT_EQ(phone.stalls[0].command, "AT1D");
    // Reply keys are whole commands with their trailing newline, so a lookup without the newline
    // would throw.
    EXPECT_EQ(phone.replies.at("AT^SGACI?\n"), "^SGACI: 0\nOK\n");

    auto denied = parseScenario(readFile(kSource + "/scenarios/permission-denied.json"), &error);
    ASSERT_TRUE(denied) << error;
    // Loading a scenario with a refused device succeeds; the status is only stored here and is
    // returned when the device is opened.
    EXPECT_EQ(denied->simDevices().at(0)->config().openStatus, kIOReturnNotPermitted);
}

// The full example of docs/scenario-format.md (its first json block) is a valid scenario.
TEST(Scenario, DocumentedExample)
{
    std::string doc = readFile(kSource + "/docs/scenario-format.md");
    std::size_t start = doc.find("```json\n");
    ASSERT_NE(start, std::string::npos);
    // Skips the fence itself: three backticks, four letters and the newline make 8 characters, so
    // start lands on the first character of the JSON.
    start += 8;
    // The search has to begin after the opening fence, or it could find that fence again and give
    // an empty or negative length.
    std::size_t end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string error;
    auto backend = parseScenario(doc.substr(start, end - start), &error);
    ASSERT_TRUE(backend) << error;
    ASSERT_EQ(backend->simDevices().size(), 2u);
    const SimDeviceConfig &first = backend->simDevices()[0]->config();
    EXPECT_EQ(first.phone.notReady, 1);
    EXPECT_EQ(first.phone.replies.at("ATZ\n"), "OK\n");
    // These indexes are positions in the lists, not USB numbers: the second setting listed for the
    // first interface must have six endpoints.
    EXPECT_EQ(first.configurations.at(0).interfaces.at(0).settings.at(1).endpoints.size(), 6u);
    EXPECT_EQ(backend->simDevices()[1]->config().openStatus, kIOReturnNotPermitted);
    // Parsed faults and timeouts can be read from the backend. Whether they take effect is checked
    // by the loading test further down.
    ASSERT_EQ(backend->faults.size(), 1u);
    EXPECT_EQ(backend->faults[0].op, "USBInterfaceOpen");
    EXPECT_EQ(backend->faults[0].nth, 2);
    EXPECT_EQ(backend->faults[0].status, kIOReturnExclusiveAccess);
    EXPECT_EQ(backend->readTimeoutMs, 1000u);
}

TEST(Scenario, BadFieldsAreNamedByTheirPath)
{
    // The error is a fragment to be found in the message, so a case may give only the end of a
    // long path, such as endpoints[0].direction. The two vendor cases cover both spellings of a
    // number: 70000 as an integer, and "0x10000", which is 65536 and so one past the limit of
    // 65535.
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"", "scenario: not valid JSON"},
        {"{\"devices\": [}", "scenario: not valid JSON"},
        {"[]", "scenario: expected an object"},
        {"{\"device\": []}", "device: unknown field"},
        {"{\"devices\": {}}", "devices: expected an array"},
        {"{\"devices\": [{\"vendor\": 70000}]}", "devices[0].vendor: expected an integer from 0 to 65535"},
        {"{\"devices\": [{\"vendor\": \"0x10000\"}]}", "devices[0].vendor: expected an integer from 0 to 65535"},
        {"{\"devices\": [{\"bus\": -1}]}", "devices[0].bus: expected an integer from 0 to 255"},
        {"{\"devices\": [{\"bus\": 1.5}]}", "devices[0].bus: expected an integer"},
        {"{\"devices\": [{\"address\": \"twelve\"}]}", "devices[0].address: expected an integer"},
        {"{\"devices\": [{\"openStatus\": \"kIOReturnNope\"}]}", "devices[0].openStatus: expected a status code"},
        {"{\"devices\": [{}, {\"realTimeouts\": 1}]}", "devices[1].realTimeouts: expected true or false"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": []}]}]}]}",
         "devices[0].configurations[0].interfaces[0].settings: expected a non-empty array"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": [{\"endpoints\": "
         "[{\"address\": \"0x81\", \"type\": \"bulky\"}]}]}]}]}]}",
         "devices[0].configurations[0].interfaces[0].settings[0].endpoints[0].type: expected \"control\""},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": [{\"endpoints\": "
         "[{\"type\": \"bulk\"}]}]}]}]}]}",
         "devices[0].configurations[0].interfaces[0].settings[0].endpoints[0].address: missing"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": [{\"endpoints\": "
         "[{\"address\": \"0x81\", \"direction\": \"out\", \"type\": \"bulk\"}]}]}]}]}]}",
         "endpoints[0].direction: does not agree with bit 7 of the address"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": [{\"endpoints\": "
         "[{\"address\": \"0x40\", \"type\": \"bulk\"}]}]}]}]}]}",
         "endpoints[0].address: expected 0x01-0x0f or 0x81-0x8f"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"settings\": [{}, {\"alternate\": 0}]}]}]}]}",
         "interfaces[0].settings[1].alternate: appears twice"},
        {"{\"devices\": [{\"configurations\": [{\"interfaces\": [{\"number\": 1, \"settings\": [{}]}, "
         "{\"number\": 1, \"settings\": [{}]}]}]}]}",
         "devices[0].configurations[0].interfaces[1].number: appears twice"},
        {"{\"devices\": [{\"phone\": {\"replies\": {\"ATZ\\n\": 5}}}]}",
         "devices[0].phone.replies[\"ATZ\\n\"]: expected a string"},
        {"{\"devices\": [{\"phone\": {\"readyLength\": 4}}]}",
         "devices[0].phone.readyLength: expected an integer from 0 to 3"},
        {"{\"devices\": [{\"phone\": {\"notReadyBytes\": [1, 2, 3, 4]}}]}",
         "devices[0].phone.notReadyBytes: expected an array of at most 3 bytes"},
        {"{\"devices\": [{\"phone\": {\"stalls\": [{\"request\": \"sideways\"}]}}]}",
         "devices[0].phone.stalls[0].request: expected \"out\" or \"in\""},
        {"{\"devices\": [{\"phone\": {\"silence\": true}}]}", "devices[0].phone.silence: unknown field"},
        {"{\"failures\": [{\"op\": \"USBDeviceOpen\"}]}", "failures[0].status: missing"},
        {"{\"failures\": [{\"op\": \"USBDeviceOpne\", \"status\": 1}]}", "failures[0].op: not an operation"},
        {"{\"failures\": [{\"op\": \"ReadPipe\", \"status\": 1}, {\"op\": \"CFStringCreate\", \"status\": 1}]}",
         "failures[1].op: not an operation"},
        {"{\"failures\": [{\"op\": \"ABRecordCopyValue\", \"status\": 1}]}", "failures[0].op: not an operation"},
        {"{\"failures\": [{\"op\": \"ReadPipe\", \"nth\": 0, \"status\": 1}]}",
         "failures[0].nth: expected an integer from 1"},
        {"{\"failures\": [{\"op\": \"ReadPipe\", \"status\": \"0x0\"}]}",
         "failures[0].status: a fault needs a non-zero status"},
        {"{\"timeouts\": {\"readMs\": \"soon\"}}", "timeouts.readMs: expected an integer from 0 to 600000"},
        {"{\"timeouts\": {\"writeMs\": 5}}", "timeouts.writeMs: unknown field"},
    };
    for (const Case &c : cases) {
        // A fresh string for each case, so that a message left by an earlier case cannot satisfy
        // the search.
        std::string error;
        EXPECT_EQ(parseScenario(c.text, &error), nullptr) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n  gave: " << error;
    }
    // A hundred unclosed brackets are also invalid JSON, yet the depth error has to win, so the
    // depth must be checked while the text is still being read. The whole message is compared this
    // time.
    std::string deep(100, '[');
    std::string error;
    EXPECT_EQ(parseScenario(deep, &error), nullptr);
    EXPECT_EQ(error, "scenario: nested too deeply");
}

TEST_F(UsbTest, LoadingAppliesFaultsAndTimeoutsOnlyWhenValid)
{
    std::string error;
    // The fault is well formed and stands before the bad timeout. A loader that applied fields as
    // it read them would leave the fault planned, and the IOMasterPort call below would show it.
    const char *bad = R"({"failures": [{"op": "IOMasterPort", "status": "0xe0da0009"}], "timeouts": {"readMs": "x"}})";
    EXPECT_EQ(loadScenarioFromString(bad, &error), nullptr);
    mach_port_t port = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &port), kIOReturnSuccess);
    // The port has to go back here because the test ends by checking that nothing is held.
    mach_port_deallocate(mach_task_self(), port);
    EXPECT_EQ(readTimeoutMs(), qdtest::kDefaultTimeoutMs);

    // Gives the second half its own start, independent of the call made above.
    qd::calls::reset();
    const char *good = R"({"failures": [{"op": "IOMasterPort", "nth": 2, "status": "kIOReturnNoMemory"}],
                           "timeouts": {"readMs": 250}})";
    auto loaded = loadScenarioFromString(good, &error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(readTimeoutMs(), 250u);
    // A timeout that the scenario leaves out keeps its default; only readMs was given.
    EXPECT_EQ(controlTimeoutMs(), qdtest::kDefaultTimeoutMs);
    // With nth 2 the first call passes and the second one gets the fault.
    EXPECT_EQ(IOMasterPort(MACH_PORT_NULL, &port), kIOReturnSuccess);
    mach_port_deallocate(mach_task_self(), port);
    EXPECT_EQ(IOMasterPort(MACH_PORT_NULL, &port), kIOReturnNoMemory);
    // port still held the number of the port just given back, so the zero was written by the
    // failing call. There is nothing to deallocate.
    EXPECT_EQ(port, 0u);
    EXPECT_NOTHING_HELD();
}

TEST(Scenario, FileErrorsNameTheFile)
{
    std::string error;
    EXPECT_EQ(loadScenario("/nonexistent/phone.json", &error), nullptr);
    // When the file itself is at fault, the message starts with its path instead of a field path.
    EXPECT_EQ(error, "/nonexistent/phone.json: cannot be read");
    ASSERT_TRUE(loadScenario(kSource + "/scenarios/two-phones.json", &error)) << error;
}

}  // namespace
}  // namespace usbsim
