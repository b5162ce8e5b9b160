// The libusb backend and the phone listing on the emulated bus.
#include "fixture.h"

#include "platform/usb/descriptors.h"
#include "qd/phones.h"
#include "qd/sim.h"
#include "usb/IOUSBServices.h"
#include "usb/phone_id.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qdmock {
namespace {

using qd::usb::Device;
using qd::usb::EndpointInfo;
using qd::usb::Status;

// Success is zero. The failures checked below are kIOReturn codes, cast to Status so that both
// sides of a comparison have the same type.
constexpr Status kOk = 0;

// Lists the bus afresh on each call and returns the first device with this bus number and address,
// or null when there is none, so callers assert the pointer before using it. The listing is
// checked with EXPECT because ASSERT returns no value and cannot be used in a function that has to
// return one. The other devices in the list lose this reference on return.
std::shared_ptr<Device> deviceAt(qd::usb::Backend &backend, std::uint8_t bus, std::uint8_t address)
{
    std::vector<std::shared_ptr<Device>> all;
    EXPECT_EQ(backend.devices(&all), kOk);
    for (auto &d : all)
        if (d->busNumber() == bus && d->deviceAddress() == address) return d;
    return nullptr;
}

class LibusbBackend : public EmulatedTest {};

TEST_F(LibusbBackend, EnumeratesWithDescriptorsAsTheDeviceGivesThem)
{
    add();
    add(otherProduct());
    qd::usb::Backend &backend = startLibusb();
    EXPECT_EQ(backend.name(), "libusb");

    std::vector<std::shared_ptr<Device>> all;
    ASSERT_EQ(backend.devices(&all), kOk);
    ASSERT_EQ(all.size(), 2u);
    auto phone = deviceAt(backend, 1, 2);
    auto stranger = deviceAt(backend, 1, 3);
    // Both pointers are dereferenced from here on, so a missing device has to end the test.
    ASSERT_TRUE(phone && stranger);
    EXPECT_EQ(phone->vendorId(), QD_PHONE_VENDOR_ID);
    EXPECT_EQ(phone->productId(), QD_PHONE_PRODUCT_ID);
    EXPECT_EQ(stranger->productId(), 0x0023);
    // A second lookup gives the same object while one is held.
    EXPECT_EQ(deviceAt(backend, 1, 2), phone);

    std::uint8_t count = 0;
    EXPECT_EQ(phone->configurationCount(&count), kOk);
    EXPECT_EQ(count, 1);
    // Rebuilt from libusb's copy, without opening the device: the same bytes.
    std::vector<std::uint8_t> raw;
    EXPECT_EQ(phone->configurationDescriptor(0, &raw), kOk);
    EXPECT_EQ(raw, configurationDescriptor());
    // The argument is a position counted from zero, not a configuration value: position 0 holds
    // the configuration that setConfiguration selects as 1. With one configuration, position 1 is
    // past the end. The bytes in raw are compared once more below, so this failed call must leave
    // them as they were.
    EXPECT_EQ(phone->configurationDescriptor(1, &raw), static_cast<Status>(kIOReturnNotFound));
    EXPECT_EQ(phones_[0]->opens(), 0);
    EXPECT_EQ(phones_[1]->opens(), 0);

    // What the phone itself sends for GET_DESCRIPTOR is the same.
    ASSERT_EQ(phone->open(), kOk);
    // The same 255 is the buffer size and the requested length, as an upper limit. The device
    // sends only what it has, and done then cuts the buffer to that count so that unused zeros do
    // not spoil the comparison.
    std::vector<std::uint8_t> sent(255);
    std::uint32_t done = 0;
    // A standard device-to-host request, GET_DESCRIPTOR; 0x0200 asks for descriptor type 2,
    // configuration, at index 0.
    EXPECT_EQ(phone->controlTransfer({0x80, 0x06, 0x0200, 0, 255}, sent.data(), &done, 1000), kOk);
    sent.resize(done);
    EXPECT_EQ(sent, raw);
    EXPECT_EQ(phone->close(), kOk);
}

// Walks the calls in the order they depend on each other: open, configure, claim, choose a
// setting, close. Between them it makes calls that come too early or name something absent. Each
// of those must return its own status and leave no entry in the wire list compared at the end.
TEST_F(LibusbBackend, SetsUpAnInterfaceAndGivesEverythingBackOnClose)
{
    Phone &phone = add();
    auto d = deviceAt(startLibusb(), 1, 2);
    ASSERT_TRUE(d);
    std::vector<EndpointInfo> eps;
    EXPECT_EQ(d->claimInterface(0), static_cast<Status>(kIOReturnNotOpen));
    ASSERT_EQ(d->open(), kOk);
    // An open device refuses a second open, even through the same object. The count of one open at
    // the end shows that the refused call did not reach the device node.
    EXPECT_EQ(d->open(), static_cast<Status>(kIOReturnExclusiveAccess));
    ASSERT_EQ(d->setConfiguration(1), kOk);
    EXPECT_EQ(d->setConfiguration(7), static_cast<Status>(kIOReturnNotFound));
    std::vector<std::uint8_t> numbers;
    EXPECT_EQ(d->interfaceNumbers(&numbers), kOk);
    EXPECT_EQ(numbers, std::vector<std::uint8_t>{0});
    EXPECT_EQ(d->claimInterface(1), static_cast<Status>(kIOReturnNotFound));
    ASSERT_EQ(d->claimInterface(0), kOk);
    // While an interface is claimed the configuration cannot be set, even to the value it already
    // has.
    EXPECT_EQ(d->setConfiguration(1), static_cast<Status>(kIOReturnExclusiveAccess));
    // A claimed interface starts in setting 0, which has no endpoints; the six appear only after
    // setting 1 is chosen.
    EXPECT_EQ(d->currentEndpoints(0, &eps), kOk);
    EXPECT_TRUE(eps.empty());
    EXPECT_EQ(d->setAltSetting(0, 2), static_cast<Status>(kIOReturnNotFound));
    ASSERT_EQ(d->setAltSetting(0, 1), kOk);
    ASSERT_EQ(d->currentEndpoints(0, &eps), kOk);
    struct Want {
        std::uint8_t address, type;
        std::uint16_t maxPacket;
        std::uint8_t interval;
    };
    // Listed in descriptor order, which later lines rely on when they index eps. The top bit of an
    // address marks the direction: 0x83 is endpoint 3 IN, 0x03 is endpoint 3 OUT.
    const Want want[] = {{0x81, kUSBInterrupt, 16, 8}, {0x02, kUSBBulk, 64, 0}, {0x82, kUSBBulk, 64, 0},
                         {0x03, kUSBIsoc, 16, 1},      {0x83, kUSBIsoc, 16, 1}, {0x84, kUSBIsoc, 16, 1}};
    ASSERT_EQ(eps.size(), std::size(want));
    for (std::size_t i = 0; i < eps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(eps[i].address, want[i].address);
        EXPECT_EQ(eps[i].transferType, want[i].type);
        EXPECT_EQ(eps[i].maxPacketSize, want[i].maxPacket);
        EXPECT_EQ(eps[i].interval, want[i].interval);
    }
    // Isochronous endpoints are not read with this call; OUT ones are not read at all.
    std::uint8_t buf[16];
    std::uint32_t len = sizeof buf;
    // eps[4] is 0x83, isochronous IN, and eps[1] below is 0x02, bulk OUT. The length goes in as
    // the buffer's size and comes out as the bytes delivered, so it is set again before each read.
    EXPECT_EQ(d->readEndpoint(eps[4], buf, &len, 100), static_cast<Status>(kIOReturnUnsupported));
    len = sizeof buf;
    EXPECT_EQ(d->readEndpoint(eps[1], buf, &len, 100), static_cast<Status>(kIOReturnBadArgument));

    // Close with the interface still claimed: the claim and the driver are given back.
    EXPECT_EQ(d->close(), kOk);
    EXPECT_EQ(d->close(), static_cast<Status>(kIOReturnNotOpen));
    EXPECT_EQ(describe(phone.wire()), (std::vector<std::string>{"set-configuration 1", "claim 0", "set-interface 0 1",
                                                                 "release 0", "connect 0"}));
    EXPECT_TRUE(phone.claimed().empty());
    EXPECT_EQ(phone.waitClosed(), 0);
    EXPECT_EQ(phone.opens(), 1);
}

// The phone's configuration with a total length of 32 bytes, which ends
// five bytes into the first endpoint of setting 1: libusb keeps that
// setting's count of six endpoints but none of them. The backend gave the
// count's worth of endpoints from nothing (a crash), and found the active
// configuration through libusb's lookup by value, which reads past the total
// length, so that the pipes were six endpoints the descriptor did not list.
TEST_F(LibusbBackend, AConfigurationCutInsideItsEndpointsListsNoneOfThemAnywhere)
{
    PhoneConfig config;
    config.configuration = configurationDescriptor();
    // Byte 2 is the low byte of the total length. The header and two interface descriptors take 9
    // + 9 + 9 = 27 bytes, so 32 leaves five of the first endpoint's seven.
    config.configuration[2] = 32;
    Phone &phone = add(config);
    auto d = deviceAt(startLibusb(), 1, 2);
    ASSERT_TRUE(d);

    std::vector<std::uint8_t> raw;
    ASSERT_EQ(d->configurationDescriptor(0, &raw), kOk);
    EXPECT_LE(raw.size(), 32u);
    std::optional<qd::usb::descriptor::Configuration> c = qd::usb::descriptor::readConfiguration(raw);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->settings.size(), 2u);
    EXPECT_EQ(c->settings[1].interface.bAlternateSetting, 1);
    EXPECT_TRUE(c->settings[1].endpoints.empty());

    ASSERT_EQ(d->open(), kOk);
    // No setConfiguration comes first, so the claim rests on the configuration the phone already
    // has active.
    ASSERT_EQ(d->claimInterface(0), kOk);
    ASSERT_EQ(d->setAltSetting(0, 1), kOk);
    // Starts with one element, so the vector can only end up empty if the call clears it.
    std::vector<EndpointInfo> eps(1);
    EXPECT_EQ(d->currentEndpoints(0, &eps), kOk);
    EXPECT_TRUE(eps.empty());
    EXPECT_EQ(d->close(), kOk);
    EXPECT_EQ(phone.waitClosed(), 0);
}

TEST_F(LibusbBackend, AnOpenDeviceIsClosedWhenTheLastReferenceGoes)
{
    // The phone is held outside the inner block, so its wire list can still be read after the
    // device object is gone.
    Phone &phone = add();
    {
        auto d = deviceAt(startLibusb(), 1, 2);
        ASSERT_TRUE(d);
        ASSERT_EQ(d->open(), kOk);
        ASSERT_EQ(d->setConfiguration(1), kOk);
        ASSERT_EQ(d->claimInterface(0), kOk);
        stopLibusb();  // the device still holds the context
        EXPECT_EQ(phone.openClients(), 1);
    }
    // Dropping the last reference does the work of close: the claim is released first, then the
    // driver is connected again.
    EXPECT_EQ(describe(phone.wire()),
              (std::vector<std::string>{"set-configuration 1", "claim 0", "release 0", "connect 0"}));
    EXPECT_EQ(phone.waitClosed(), 0);
}

TEST_F(LibusbBackend, ReadsTimeOutAndControlRequestsCarryTheirStatus)
{
    PhoneConfig config;
    config.silent = true;
    Phone &phone = add(config);
    auto d = deviceAt(startLibusb(), 1, 2);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->open(), kOk);
    ASSERT_EQ(d->setConfiguration(1), kOk);
    ASSERT_EQ(d->claimInterface(0), kOk);
    ASSERT_EQ(d->setAltSetting(0, 1), kOk);
    std::vector<EndpointInfo> eps;
    ASSERT_EQ(d->currentEndpoints(0, &eps), kOk);
    ASSERT_FALSE(eps.empty());

    std::uint8_t out[] = {'A', 'T', 'Z', '\n'};
    // A starting value no call here would return, so the 4 below must have been written by the
    // transfer.
    std::uint32_t done = 99;
    EXPECT_EQ(d->controlTransfer({0x42, 0x12, 0, 0, 4}, out, &done, 1000), kOk);
    EXPECT_EQ(done, 4u);
    // Silent: the read ends after its timeout, with nothing delivered.
    std::uint8_t note[3] = {7, 7, 7};
    std::uint32_t len = 3;
    EXPECT_EQ(d->readEndpoint(eps[0], note, &len, 50), static_cast<Status>(kIOReturnTimeout));
    EXPECT_EQ(len, 0u);
    // The bulk IN pipe is read with a bulk transfer; the phone has nothing on it.
    len = 3;
    EXPECT_EQ(d->readEndpoint(eps[2], note, &len, 50), static_cast<Status>(kIOReturnTimeout));
    // A standard request the phone answers, and one it stalls.
    std::uint8_t value[1] = {0};
    EXPECT_EQ(d->controlTransfer({0x80, 0x08, 0, 0, 1}, value, &done, 1000), kOk);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(value[0], 1);
    // A request without a data stage: length 0 and no buffer. The count left at 1 by the request
    // before must come back as 0.
    EXPECT_EQ(d->controlTransfer({0x40, 0x77, 0, 0, 0}, nullptr, &done, 1000), static_cast<Status>(kIOUSBPipeStalled));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(d->close(), kOk);

    // Entries follow the order of the calls. Control lines show the eight setup bytes with 16-bit
    // values low byte first, so length 4 reads 04 00. The last number is a negated Linux errno: -2
    // for a transfer cancelled at its timeout, -32 for a stall.
    EXPECT_EQ(describe(phone.wire()), (std::vector<std::string>{
                                          "set-configuration 1",
                                          "claim 0",
                                          "set-interface 0 1",
                                          "control 42 12 00 00 00 00 04 00 \"ATZ\\n\" -> 0",
                                          "read 81 interrupt \"\" -> -2",
                                          "read 82 bulk \"\" -> -2",
                                          "control 80 08 00 00 00 00 01 00 \"\\001\" -> 0",
                                          "control 40 77 00 00 00 00 00 00 \"\" -> -32",
                                          "release 0",
                                          "connect 0",
                                      }));
}

TEST_F(LibusbBackend, ListsPhonesAsTheSimulatedDefaultPhoneIsListed)
{
    Phone &first = add();
    Phone &stranger = add(otherProduct());
    PhoneConfig second;
    // Addresses 2 and 3 belong to the two devices above.
    second.address = 4;
    Phone &last = add(second);

    Status status = 99;
    auto phones = qd::usb::listPhones(startLibusb(), QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    EXPECT_EQ(status, kOk);
    ASSERT_EQ(phones.size(), 2u);
    EXPECT_EQ(phones[0].address, 2);
    EXPECT_EQ(phones[1].address, 4);

    // The same listPhones runs over the simulated backend, so a difference between the two reports
    // comes from the backends and not from the listing.
    auto sim = qd::usb::makeDefaultPhoneBackend();
    auto want = qd::usb::listPhones(*sim, QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    ASSERT_EQ(want.size(), 1u);
    const qd::usb::PhoneReport &got = phones[0], &model = want[0];
    EXPECT_EQ(got.bus, model.bus);
    EXPECT_EQ(got.address, model.address);
    EXPECT_EQ(got.vendorId, model.vendorId);
    EXPECT_EQ(got.productId, model.productId);
    EXPECT_EQ(got.openStatus, kOk);
    EXPECT_EQ(got.configurationValue, 1);
    ASSERT_EQ(got.interfaces.size(), model.interfaces.size());
    ASSERT_EQ(got.interfaces[0].settings.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
        const auto &g = got.interfaces[0].settings[s], &m = model.interfaces[0].settings[s];
        EXPECT_EQ(g.alternateSetting, m.alternateSetting);
        ASSERT_EQ(g.pipes.size(), m.pipes.size());
        for (std::size_t p = 0; p < g.pipes.size(); ++p) {
            SCOPED_TRACE(p);
            // Pipe references count from 1, as pipe 0 is the default control pipe: the first
            // endpoint, p = 0, has reference 1.
            EXPECT_EQ(g.pipes[p].pipeRef, p + 1);
            EXPECT_EQ(g.pipes[p].pipeRef, m.pipes[p].pipeRef);
            EXPECT_EQ(g.pipes[p].endpoint.address, m.pipes[p].endpoint.address);
            EXPECT_EQ(g.pipes[p].endpoint.transferType, m.pipes[p].endpoint.transferType);
            EXPECT_EQ(g.pipes[p].endpoint.maxPacketSize, m.pipes[p].endpoint.maxPacketSize);
            EXPECT_EQ(g.pipes[p].endpoint.interval, m.pipes[p].endpoint.interval);
        }
    }
    // Each phone opened once to learn its access and closed again; the other device never.
    EXPECT_EQ(first.opens(), 1);
    EXPECT_EQ(last.opens(), 1);
    EXPECT_EQ(first.waitClosed(), 0);
    EXPECT_EQ(last.waitClosed(), 0);
    EXPECT_EQ(stranger.opens(), 0);
    EXPECT_EQ(stranger.ioctls(), 0);
    // Learning the access takes an open and a close only; nothing is claimed and no configuration
    // is set.
    EXPECT_TRUE(first.wire().empty());
}

TEST_F(LibusbBackend, ADeviceWhoseNodeIsGoneCannotBeOpened)
{
    add();
    char *root = umockdev_testbed_get_root_dir(testbed());
    // Removes only the device node, named by bus and address in three digits each. The rest of the
    // emulated device stays, so the phone is still listed.
    ASSERT_EQ(unlink((std::string(root) + "/dev/bus/usb/001/002").c_str()), 0);
    g_free(root);
    Status status = 99;
    auto phones = qd::usb::listPhones(startLibusb(), QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    ASSERT_EQ(phones.size(), 1u);
    // The failed open is recorded in the phone's own report and does not drop it from the list.
    EXPECT_EQ(phones[0].openStatus, static_cast<Status>(kIOReturnNoDevice));
    // The descriptors are still known without opening it.
    EXPECT_EQ(phones[0].configurationValue, 1);
    EXPECT_EQ(phones[0].interfaces.size(), 1u);
}

}  // namespace
}  // namespace qdmock
