// The pipe check through dealWithInterface, with the dial sequence replaced
// by a recorder so that the pipes it is given can be seen.
#include "dial_support.h"
#include "pauses.h"
#include "plugin_lines.h"

#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace printed = qdtest::printed;

using namespace qd::usb;
using namespace dialtest;

namespace {

// One recorded call of the replaced dial sequence.
struct Transfer {
    UInt8 in;
    UInt8 out;
    IOReturn endpointsStatus;  // GetNumEndpoints on the interface passed: 0 while it is open
};
// Filled by transferData() and emptied in SetUp() and at the end of runCase(), so that each table
// case can expect exactly one entry or none.
std::vector<Transfer> gTransfers;
// What the replacement returns; 1 plays a failed sequence, and SetUp() puts it back to 0.
UInt8 gTransferResult = 0;

}  // namespace

// Takes the place of the dial sequence in this test binary.
UInt8 transferData(IOUSBInterfaceInterface **intf, UInt8 inPipeRef, UInt8 outPipeRef)
{
    UInt8 count = 0;
    // The count is thrown away; the query is made for its status, which shows whether the
    // interface was still open at the moment the pipes were handed over.
    gTransfers.push_back({inPipeRef, outPipeRef, (*intf)->GetNumEndpoints(intf, &count)});
    return gTransferResult;
}

namespace {

using Endpoints = std::vector<EndpointInfo>;

// The 0x80 bit marks an IN endpoint. The argument is the endpoint number, not the pipe number:
// pipes are numbered from 1 by position in the list, so bulkIn(4) as the fifth entry is pipe 5.
EndpointInfo bulkIn(std::uint8_t n) { return endpoint(0x80 | n, kUSBBulk); }
EndpointInfo bulkOut(std::uint8_t n) { return endpoint(n, kUSBBulk); }
EndpointInfo intrIn(std::uint8_t n) { return endpoint(0x80 | n, kUSBInterrupt); }
EndpointInfo intrOut(std::uint8_t n) { return endpoint(n, kUSBInterrupt); }
EndpointInfo isocIn(std::uint8_t n) { return endpoint(0x80 | n, kUSBIsoc); }
EndpointInfo isocOut(std::uint8_t n) { return endpoint(n, kUSBIsoc); }
EndpointInfo control(std::uint8_t n) { return endpoint(n, kUSBControl); }

class PipeCheck : public DialTest {
protected:
    void SetUp() override
    {
        DialTest::SetUp();
        gTransfers.clear();
        gTransferResult = 0;
    }
};

// One interface description and what the pipe check must make of it. An empty transfer means that
// the sequence must not be called at all.
struct PipeCase {
    const char *name;
    std::vector<Endpoints> settings;  // of interface 0, setting 0 first
    std::vector<std::pair<int, IOReturn>> pipeQueryFaults;  // nth GetPipeProperties, status
    std::optional<std::pair<UInt8, UInt8>> transfer;               // (IN, OUT) given to the sequence
    int queries;                                                   // GetPipeProperties calls
    bool altSet;                                                   // switched to setting 1
    std::string output;
};

// Runs dealWithInterface on interface 0 and checks the pipes, the number of queries, the output
// and the clean-up. The inner block ends the session first, so that the final check can demand
// that nothing is live.
void runCase(const PipeCase &c)
{
    auto backend = std::make_shared<SimBackend>();
    backend->addDevice(phoneWithInterfaces({c.settings}));
    setBackend(backend);
    std::string out;
    {
        DeviceSession session;
        ASSERT_TRUE(session.ok());
        // Reset after the session is open, so its own calls are not counted and pipe query 3 in a
        // case means the third one made by dealWithInterface.
        qd::calls::reset();
        clearTranscript();
        for (const auto &[nth, status] : c.pipeQueryFaults) qd::calls::planFault("GetPipeProperties", nth, static_cast<std::uint32_t>(status));

        out = captureStdout([&] { dealWithInterface(session.interfaceHandle); });

        // Only the session's device object is left: the interface was closed and released.
        Counters mid = counters();
        EXPECT_EQ(mid.objects, 1);
        EXPECT_EQ(mid.plugIns, 0);
        EXPECT_EQ(mid.claimedInterfaces, 0);
        EXPECT_EQ(mid.closedOnFree, 0);
    }
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(callsOf("GetPipeProperties"), c.queries);
    EXPECT_EQ(entries(EntryKind::AltSetting).size(), c.altSet ? 1u : 0u);
    EXPECT_EQ(entries(EntryKind::InterfaceClose).size(), 1u);
    if (c.transfer) {
        // Fatal, because the lines below index the first entry; it ends this case only, and the
        // caller's loop goes on.
        ASSERT_EQ(gTransfers.size(), 1u);
        EXPECT_EQ(gTransfers[0].in, c.transfer->first);
        EXPECT_EQ(gTransfers[0].out, c.transfer->second);
        EXPECT_EQ(gTransfers[0].endpointsStatus, 0);
    } else {
        EXPECT_TRUE(gTransfers.empty());
    }
    EXPECT_TRUE(counters().nothingLive());
    gTransfers.clear();
}

TEST_F(PipeCheck, CurrentSettingWithEndpoints)
{
    // 255 is the largest count a UInt8 can hold, so a pipe counter of that width that runs past
    // the end would wrap to 0 and not stop. The usable pipes are 1 and 2, yet all 255 must be
    // queried.
    Endpoints many{bulkIn(1), bulkOut(2)};
    while (many.size() < 255) many.push_back(isocIn(3));
    const std::string pipe3 = printed::pipePropertiesFailed("3", "e0da000a");
    // The first bulk or interrupt pipe in each direction wins. For OUT, OUT, IN, IN that is IN 3
    // and OUT 1, hence {3, 1}. The scan does not stop once it has a pair, so a failing query on
    // pipe 3 still cancels the pair 1 and 2 found before it.
    const PipeCase cases[] = {
        {"bulk IN 1, bulk OUT 2", {{bulkIn(1), bulkOut(2)}}, {}, {{1, 2}}, 2, false, ""},
        {"interrupt IN 1, bulk OUT 2, bulk IN 3: pipe 3 still queried",
         {{intrIn(1), bulkOut(2), bulkIn(3)}}, {}, {{1, 2}}, 3, false, ""},
        {"OUT on pipes 2 and 4: the first wins", {{intrIn(1), bulkOut(2), bulkIn(3), bulkOut(4)}}, {}, {{1, 2}}, 4,
         false, ""},
        {"OUT pipes before the IN pipes", {{bulkOut(1), intrOut(2), bulkIn(3), intrIn(4)}}, {}, {{3, 1}}, 4, false,
         ""},
        {"other transfer types are skipped", {{isocIn(1), isocOut(2), control(0), intrOut(3), bulkIn(4)}}, {},
         {{5, 4}}, 5, false, ""},
        {"only IN pipes", {{bulkIn(1), intrIn(2)}}, {}, std::nullopt, 2, false, ""},
        {"only OUT pipes", {{bulkOut(1), intrOut(2)}}, {}, std::nullopt, 2, false, ""},
        {"only other types", {{isocIn(1), isocOut(2), control(0)}}, {}, std::nullopt, 3, false, ""},
        {"query fails on pipe 3 of 4", {{intrIn(1), bulkOut(2), bulkIn(3), bulkOut(4)}}, {{3, kIOReturnNotResponding}},
         std::nullopt, 3, false, pipe3},
        {"255 endpoints: pipes 1 to 255", {many}, {}, {{1, 2}}, 255, false, ""},
    };
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

TEST_F(PipeCheck, EmptySettingSwitchesToSettingOneAndScansSixPipes)
{
    // The two usable endpoints are seventh and eighth, behind six isochronous ones, so a scan of
    // six pipes finds no pair and prints nothing.
    Endpoints eight{isocIn(1), isocIn(2), isocIn(3), isocOut(4), isocOut(5), isocOut(6), bulkIn(7), bulkOut(7)};
    // After the switch six pipes are scanned whatever the setting really holds. With two endpoints
    // the third query fails and the pair already found is dropped; with none the first query
    // fails.
    const PipeCase cases[] = {
        {"the default phone's interface", {{}, defaultInterface(0).settings[1].endpoints}, {}, {{1, 2}}, 6, true, ""},
        {"eight endpoints: pipes 7 and 8 are not looked at", {{}, eight}, {}, std::nullopt, 6, true, ""},
        {"two endpoints: pipe 3 does not exist, no dial",
         {{}, {intrIn(1), bulkOut(2)}},
         {},
         std::nullopt,
         3,
         true,
         printed::pipePropertiesFailed("3", "e0da0008")},
        {"no endpoints in setting 1 either",
         {{}, {}},
         {},
         std::nullopt,
         1,
         true,
         printed::pipePropertiesFailed("1", "e0da0008")},
    };
    for (const PipeCase &c : cases) {
        SCOPED_TRACE(c.name);
        runCase(c);
    }
}

TEST_F(PipeCheck, FailedSequenceIsNotReported)
{
    // The expectations are those of a successful run: the sequence is called once, the interface
    // is closed and released, and no line is printed.
    gTransferResult = 1;
    runCase({"sequence fails", {{bulkIn(1), bulkOut(2)}}, {}, {{1, 2}}, 2, false, ""});
}

TEST_F(PipeCheck, CountZeroScansNothing)
{
    auto backend = std::make_shared<SimBackend>();
    backend->addDevice(phoneWithInterfaces({{{bulkIn(1), bulkOut(2)}}}));
    setBackend(backend);
    std::string out;
    {
        InterfaceSession session(-1);
        ASSERT_TRUE(session.ok());
        qd::calls::reset();
        // Calls dealWithPipes directly, since dealWithInterface answers a count of zero by
        // switching to setting 1. The interface does have a usable pair, so a scan that ignored
        // the count would show up as queries and a transfer.
        out = captureStdout([&] { dealWithPipes(session.intf, 0); });
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(callsOf("GetPipeProperties"), 0);
    EXPECT_TRUE(gTransfers.empty());
    EXPECT_TRUE(counters().nothingLive());
}

}  // namespace
