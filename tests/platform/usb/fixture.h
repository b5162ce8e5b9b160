// A fresh simulated bus for each test (the platform's state reset around it),
// and small helpers that call the C services the way the plug-in does.
#pragma once

#include "platform_test.h"
#include "qd/calls.h"
#include "qd/iousb.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"
#include "usb_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace usbsim {

using namespace qd::usb;

class UsbTest : public qdtest::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        backend = std::make_shared<SimBackend>();
        setBackend(backend);
    }

    std::shared_ptr<SimDevice> addPhone(std::uint8_t bus = 1, std::uint8_t address = 2)
    {
        SimDeviceConfig config = defaultPhoneConfig();
        config.bus = bus;
        config.address = address;
        config.realTimeouts = false;
        return backend->addDevice(config);
    }

    std::shared_ptr<SimBackend> backend;
};

using qdtest::countMatches;
using qdtest::deviceObject;
using qdtest::interfaceHandles;
using qdtest::interfaceObject;
using qdtest::matchDevices;

// What is still held, for failure messages.
inline std::string held(const Counters &c)
{
    return "handles " + std::to_string(c.deviceHandles) + "/" + std::to_string(c.interfaceHandles) + "/" +
           std::to_string(c.iteratorHandles) + " plug-ins " + std::to_string(c.plugIns) + " objects " +
           std::to_string(c.objects) + " references " + std::to_string(c.objectReferences) + " open " +
           std::to_string(c.openDevices) + " claimed " + std::to_string(c.claimedInterfaces) + " ports " +
           std::to_string(c.ports);
}
#define EXPECT_NOTHING_HELD() EXPECT_TRUE(counters().nothingLive()) << held(counters())

inline std::vector<std::string> transcriptLines()
{
    std::vector<std::string> lines;
    for (const TranscriptEntry &e : transcript())
        lines.push_back(formatEntry(e));
    return lines;
}

}  // namespace usbsim
