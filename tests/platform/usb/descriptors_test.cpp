// The descriptor reader and writer: a configuration with class-specific and
// audio descriptors read into its fields and written back byte for byte, and
// where a damaged descriptor ends the walk.
#include "platform/usb/descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using qd::usb::descriptor::Configuration;
using qd::usb::descriptor::readConfiguration;
using qd::usb::descriptor::writeConfiguration;

// Interface 0 in two settings, the second with a class-specific descriptor and
// an audio endpoint (9 bytes) followed by one of its own; 0x3E bytes in all.
const std::vector<std::uint8_t> kAudioConfiguration = {
    0x09, 0x02, 0x3E, 0x00, 0x01, 0x03, 0x04, 0xA0, 0x32,  // value 3, string 4, remote wake-up, 100 mA
    0x05, 0x24, 0x01, 0x02, 0x03,                          // class-specific, after the header
    0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x05,  // interface 0, setting 0, audio control, string 5
    0x09, 0x04, 0x00, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00,  // interface 0, setting 1, two endpoints
    0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,              // class-specific, after the interface
    0x09, 0x05, 0x01, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00,  // isochronous OUT 1, audio form
    0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,              // class-specific, after the endpoint
    0x07, 0x05, 0x82, 0x03, 0x08, 0x02, 0x0A,              // interrupt IN 2, 0x0208 bytes, interval 10
};

TEST(Descriptors, ReadsEveryFieldAndWritesTheSameBytes)
{
    const std::optional<Configuration> c = readConfiguration(kAudioConfiguration);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->header.wTotalLength, 0x3E);
    EXPECT_EQ(c->header.bNumInterfaces, 1);
    EXPECT_EQ(c->header.bConfigurationValue, 3);
    EXPECT_EQ(c->header.iConfiguration, 4);
    EXPECT_EQ(c->header.bmAttributes, 0xA0);
    EXPECT_EQ(c->header.bMaxPower, 0x32);
    EXPECT_EQ(c->header.extra, (std::vector<std::uint8_t>{0x05, 0x24, 0x01, 0x02, 0x03}));

    ASSERT_EQ(c->settings.size(), 2u);
    const auto &idle = c->settings[0].interface;
    EXPECT_EQ(idle.bAlternateSetting, 0);
    EXPECT_EQ(idle.bInterfaceClass, 1);
    EXPECT_EQ(idle.bInterfaceSubClass, 1);
    EXPECT_EQ(idle.iInterface, 5);
    EXPECT_TRUE(c->settings[0].endpoints.empty());

    const auto &active = c->settings[1];
    EXPECT_EQ(active.interface.bAlternateSetting, 1);
    EXPECT_EQ(active.interface.bNumEndpoints, 2);
    EXPECT_EQ(active.interface.extra.size(), 7u);
    ASSERT_EQ(active.endpoints.size(), 2u);
    EXPECT_TRUE(active.endpoints[0].audio);
    EXPECT_EQ(active.endpoints[0].bEndpointAddress, 0x01);
    EXPECT_EQ(active.endpoints[0].wMaxPacketSize, 0xC0);
    EXPECT_EQ(active.endpoints[0].bRefresh, 0);
    EXPECT_EQ(active.endpoints[0].extra.size(), 7u);
    EXPECT_FALSE(active.endpoints[1].audio);
    EXPECT_EQ(active.endpoints[1].bEndpointAddress, 0x82);
    EXPECT_EQ(active.endpoints[1].bmAttributes, 0x03);
    EXPECT_EQ(active.endpoints[1].wMaxPacketSize, 0x0208);
    EXPECT_EQ(active.endpoints[1].bInterval, 10);
    EXPECT_TRUE(active.endpoints[1].extra.empty());

    EXPECT_EQ(writeConfiguration(*c), kAudioConfiguration);
}

TEST(Descriptors, WritesTheTotalLengthItself)
{
    Configuration c = *readConfiguration(kAudioConfiguration);
    c.header.wTotalLength = 0;
    c.settings.pop_back();
    const std::vector<std::uint8_t> bytes = writeConfiguration(c);
    ASSERT_EQ(bytes.size(), 9u + 5u + 9u);
    EXPECT_EQ(bytes[2], 9 + 5 + 9);
    EXPECT_EQ(bytes[3], 0);
}

TEST(Descriptors, ADamagedDescriptorEndsTheWalk)
{
    const std::vector<std::uint8_t> header = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
    const std::vector<std::uint8_t> interface0 = {0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00};
    const std::vector<std::uint8_t> interface1 = {0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
    const std::vector<std::uint8_t> endpoint = {0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x08};
    auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> raw;
        std::size_t settings;          // settings read
        std::size_t endpointsOfFirst;  // endpoints of the first setting
        std::size_t headerExtra;       // bytes in the header's extra
    };
    const Case cases[] = {
        {"all well", join({header, interface0, endpoint, interface1}), 2, 1, 0},
        {"a zero length stops it", join({header, interface0, {0x00, 0x05}, interface1}), 1, 0, 0},
        {"a length past the end stops it", join({header, interface0, {0x09, 0x05, 0x81, 0x03}}), 1, 0, 0},
        {"an endpoint before any interface is extra", join({header, endpoint, interface0}), 1, 0, 7},
        {"a short interface is extra of the one before",
         join({header, interface0, {0x05, 0x04, 0x01, 0x00, 0x00}, endpoint}), 1, 1, 0},
        {"a short endpoint is extra", join({header, interface0, {0x05, 0x05, 0x81, 0x03, 0x10}}), 1, 0, 0},
        {"a header of length 1 hides the rest", join({{0x01, 0x02, 0, 0, 1, 1, 0, 0x80, 0x32}, interface0}), 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Configuration> read = readConfiguration(c.raw);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->settings.size(), c.settings);
        if (c.settings > 0) {
            EXPECT_EQ(read->settings[0].endpoints.size(), c.endpointsOfFirst);
        }
        EXPECT_EQ(read->header.extra.size(), c.headerExtra);
    }
    EXPECT_FALSE(readConfiguration({0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80}).has_value());
}

}  // namespace
