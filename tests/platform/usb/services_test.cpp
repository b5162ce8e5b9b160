// The USB services on the simulated bus, called through the C API as the
// plug-in calls them.
#include "fixture.h"

#include "usb/phone_id.h"

#include <map>
#include <set>

namespace usbsim {
namespace {

// The status given to most planned faults here. It also appears as text, e0da00f1, in the
// transcript lines expected by FailingCleanUpStillGivesBack, so the two must change together.
constexpr Status kPlanned = 0xE0DA00F1;

// Puts four devices on two buses: two default phones, one with another product id and one with
// another vendor id. The counts below follow from this mix.
TEST_F(UsbTest, LookupYieldsMatchingDevicesInBusOrderAndTakesTheDictionary)
{
    addPhone(1, 2);
    SimDeviceConfig otherProduct = defaultPhoneConfig();
    otherProduct.productId = 0x0023;
    otherProduct.address = 3;
    backend->addDevice(otherProduct);
    SimDeviceConfig otherVendor = defaultPhoneConfig();
    otherVendor.vendorId = 0x0682;
    otherVendor.address = 4;
    backend->addDevice(otherVendor);
    addPhone(2, 5);

    // The transcript is compared straight after this first lookup, since the wider lookups that
    // follow match more devices. Devices that do not match leave no line.
    EXPECT_EQ(countMatches(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID), 2u);
    EXPECT_EQ(transcriptLines(), (std::vector<std::string>{"device-matched 0681:0022 bus 001 address 002",
                                                           "device-matched 0681:0022 bus 002 address 005"}));
    // Passing -1 leaves a criterion out. The vendor alone matches three devices, the two phones
    // and the other product; with neither criterion all four match.
    EXPECT_EQ(countMatches(QD_PHONE_VENDOR_ID, -1), 3u);
    EXPECT_EQ(countMatches(-1, -1), 4u);
    // The same ids under the interface class find nothing, so a lookup on the bus yields devices
    // only for the device class.
    EXPECT_EQ(countMatches(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, "IOUSBInterface"), 0u);

    // One reference passes to the lookup on success and on failure.
    for (bool failing : {false, true}) {
        // nth counts from the moment of planning. The lookups made earlier, including the one in
        // the first pass, do not use it up, so 1 means the very next lookup.
        if (failing) qd::calls::planFault("IOServiceGetMatchingServices", 1, kPlanned);
        CFMutableDictionaryRef dict = IOServiceMatching("IOUSBDevice");
        ASSERT_NE(dict, nullptr);
        // The extra reference keeps the dictionary alive after the lookup has taken one, so its
        // count can still be read: 2 before the call, 1 after it.
        CFRetain(dict);
        // Starts as a non-zero value so that the failing pass proves the lookup writes 0 itself.
        io_iterator_t it = 77;
        EXPECT_EQ(IOServiceGetMatchingServices(MACH_PORT_NULL, dict, &it), failing ? kPlanned : kIOReturnSuccess);
        EXPECT_EQ(CFGetRetainCount(dict), 1);
        CFRelease(dict);
        EXPECT_EQ(it == 0, failing);
        if (it) IOObjectRelease(it);
    }
    EXPECT_NOTHING_HELD();
}

TEST_F(UsbTest, EmptyBusWithoutBackend)
{
    // With no backend set, the services must act like an empty bus rather than fail.
    setBackend(nullptr);
    EXPECT_EQ(countMatches(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID), 0u);
    // A null iterator simply ends. Loops that fetch handles can therefore run straight after a
    // failed lookup without testing the iterator, and walk() further down relies on this.
    EXPECT_EQ(IOIteratorNext(0), 0u);
    // A number that was never handed out as a handle is refused with a status.
    EXPECT_EQ(IOObjectRelease(12345), kIOReturnBadArgument);
    EXPECT_NOTHING_HELD();
}

// Follows the chain from handle to plug-in to device object, and checks that each link can be
// given back while the later ones live on.
TEST_F(UsbTest, PlugInAndObjectOwnership)
{
    addPhone();
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    ASSERT_EQ(devices.size(), 1u);
    io_service_t handle = devices[0];

    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = -1;
    // A device handle pairs only with the device user client.
    EXPECT_NE(IOCreatePlugInInterfaceForService(handle, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plug, &score),
              kIOReturnSuccess);
    // The failed call must leave no plug-in behind, so there is nothing to destroy before the next
    // attempt.
    EXPECT_EQ(plug, nullptr);
    ASSERT_EQ(IOCreatePlugInInterfaceForService(handle, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                                &score),
              kIOReturnSuccess);
    ASSERT_NE(plug, nullptr);
    EXPECT_EQ(counters().plugIns, 1);

    IOUSBDeviceInterface **dev = nullptr;
    EXPECT_EQ((*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID),
                                      reinterpret_cast<LPVOID *>(&dev)),
              E_NOINTERFACE);
    // The same rule holds for QueryInterface: asking a device plug-in for the interface type fails
    // and leaves the pointer null.
    EXPECT_EQ(dev, nullptr);
    ASSERT_EQ((*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                      reinterpret_cast<LPVOID *>(&dev)),
              S_OK);
    ASSERT_NE(dev, nullptr);
    // The plug-in is needed only until QueryInterface has delivered the object, which holds its
    // own reference. Destroying the plug-in twice is reported with a status.
    EXPECT_EQ(IODestroyPlugInInterface(plug), kIOReturnSuccess);
    EXPECT_EQ(IODestroyPlugInInterface(plug), kIOReturnBadArgument);

    // The object keeps the device after its handle is given back.
    EXPECT_EQ(IOObjectRelease(handle), kIOReturnSuccess);
    EXPECT_EQ(IOObjectRelease(handle), kIOReturnBadArgument);
    // After the plug-in and the handle are gone, the live counts must show just the device object
    // with its single reference.
    Counters c = counters();
    EXPECT_EQ(c.plugIns, 0);
    EXPECT_EQ(c.objects, 1);
    EXPECT_EQ(c.objectReferences, 1);
    EXPECT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    EXPECT_EQ((*dev)->USBDeviceClose(dev), kIOReturnSuccess);

    // AddRef and Release return the new count, so the sequence is 2, 1, 0, and the object is freed
    // at 0.
    EXPECT_EQ((*dev)->AddRef(dev), 2u);
    EXPECT_EQ(counters().objectReferences, 2);
    EXPECT_EQ((*dev)->Release(dev), 1u);
    EXPECT_EQ((*dev)->Release(dev), 0u);
    // The live counts are back to nothing, while the totals keep what was handed out. The refused
    // plug-in and the refused QueryInterface add nothing to them, hence one plug-in and one
    // object.
    c = counters();
    EXPECT_TRUE(c.nothingLive());
    EXPECT_EQ(c.handlesObtained, 2);  // the iterator and the device
    EXPECT_EQ(c.plugInsObtained, 1);
    EXPECT_EQ(c.objectsObtained, 1);
    // The totals survive the release of everything, so they need a reset of their own.
    resetTotals();
    EXPECT_EQ(counters().handlesObtained, 0);
}

TEST_F(UsbTest, DeviceOpenCloseRules)
{
    auto phone = addPhone();
    SimDeviceConfig denied = defaultPhoneConfig();
    denied.address = 9;
    // This device can be found and an object can be made for it; only the attempt to open it gets
    // this status.
    denied.openStatus = kIOReturnNotPermitted;
    backend->addDevice(denied);
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    ASSERT_EQ(devices.size(), 2u);
    IOUSBDeviceInterface **dev = deviceObject(devices[0]);
    // Two objects are made from one handle to show that opening is exclusive per device and not
    // per object.
    IOUSBDeviceInterface **other = deviceObject(devices[0]);
    IOUSBDeviceInterface **refused = deviceObject(devices[1]);
    ASSERT_TRUE(dev && other && refused);

    // 0xFFFF in a field means that any value will do, so this request would find every interface
    // if the device were open.
    IOUSBFindInterfaceRequest req{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    io_iterator_t it = 0;
    // Before the open, closing, configuring and searching are all refused, and the search leaves
    // its iterator at 0.
    EXPECT_EQ((*dev)->USBDeviceClose(dev), kIOReturnNotOpen);
    EXPECT_EQ((*dev)->SetConfiguration(dev, 1), kIOReturnNotOpen);
    EXPECT_EQ((*dev)->CreateInterfaceIterator(dev, &req, &it), kIOReturnNotOpen);
    EXPECT_EQ(it, 0u);

    // Drops the lines of the lookup, so that the list compared below starts with the first open.
    clearTranscript();
    EXPECT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    // Even the object that already holds the device cannot open it again; a second open is not
    // counted as nested.
    EXPECT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnExclusiveAccess);
    EXPECT_EQ((*other)->USBDeviceOpen(other), kIOReturnExclusiveAccess);
    EXPECT_EQ((*refused)->USBDeviceOpen(refused), kIOReturnNotPermitted);
    EXPECT_EQ(counters().openDevices, 1);
    // The argument is a configuration's value, not its index. The default phone has a
    // configuration with value 1 and none with value 9.
    EXPECT_EQ((*dev)->SetConfiguration(dev, 9), kIOReturnNotFound);
    EXPECT_EQ((*dev)->SetConfiguration(dev, 1), kIOReturnSuccess);
    EXPECT_EQ((*dev)->USBDeviceClose(dev), kIOReturnSuccess);
    EXPECT_FALSE(phone->isOpen());
    // Refused attempts are written down too, each with its status in hex. Matched with the calls
    // above, e0da0004 is exclusive access, e0da0005 not permitted and e0da000d not found.
    EXPECT_EQ(transcriptLines(), (std::vector<std::string>{
                                     "device-open 001:002 -> 00000000",
                                     "device-open 001:002 -> e0da0004",
                                     "device-open 001:002 -> e0da0004",
                                     "device-open 001:009 -> e0da0005",
                                     "set-configuration 001:002 9 -> e0da000d",
                                     "set-configuration 001:002 1 -> 00000000",
                                     "device-close 001:002 -> 00000000",
                                 }));

    // An object freed while open closes its device.
    EXPECT_EQ((*other)->USBDeviceOpen(other), kIOReturnSuccess);
    // This is the last reference to an object that still has the device open. The services close
    // the device and count the event in closedOnFree.
    EXPECT_EQ((*other)->Release(other), 0u);
    EXPECT_FALSE(phone->isOpen());
    EXPECT_EQ(counters().closedOnFree, 1);

    (*dev)->Release(dev);
    (*refused)->Release(refused);
    for (io_service_t d : devices) IOObjectRelease(d);
    EXPECT_NOTHING_HELD();
}

TEST_F(UsbTest, ConfigurationDescriptorAndInterfaceSearch)
{
    SimDeviceConfig config = defaultPhoneConfig();
    SimConfiguration second;
    // The value 7 differs from the configuration's index, 1, so code that mixes up value and index
    // cannot pass.
    second.value = 7;
    SimAltSetting hid;
    hid.interfaceClass = 3;
    hid.endpoints = {{0x81, kUSBInterrupt, 8, 10}};
    SimAltSetting vendor;
    vendor.interfaceClass = 0xFF;
    SimAltSetting vendorAlt = vendor;
    vendorAlt.alternateSetting = 1;
    // Interface 0 has two settings of class 0xFF, and interface 1 has a single setting of class 3.
    // The search cases below are built on this layout.
    second.interfaces = {{0, {vendor, vendorAlt}}, {1, {hid}}};
    config.configurations.push_back(second);
    backend->addDevice(config);
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    ASSERT_EQ(devices.size(), 1u);
    IOUSBDeviceInterface **dev = deviceObject(devices[0]);
    ASSERT_NE(dev, nullptr);

    UInt8 count = 0;
    EXPECT_EQ((*dev)->GetNumberOfConfigurations(dev, &count), kIOReturnSuccess);
    EXPECT_EQ(count, 2);
    IOUSBConfigurationDescriptorPtr d0 = nullptr, d1 = nullptr, again = nullptr;
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &d0), kIOReturnSuccess);
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 1, &d1), kIOReturnSuccess);
    // Asking in the order 0, 1, 0 would reveal a result buffer shared between configurations.
    ASSERT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 0, &again), kIOReturnSuccess);
    EXPECT_EQ(d0, again);  // earlier pointers stay valid
    // In the USB layout, byte 5 of a configuration descriptor is its configuration value: 1 for
    // the default configuration and 7 for the added one.
    EXPECT_EQ(reinterpret_cast<UInt8 *>(d0)[5], 1);
    EXPECT_EQ(reinterpret_cast<UInt8 *>(d1)[5], 7);
    std::vector<std::uint8_t> raw = buildConfigurationDescriptor(config.configurations[1]);
    // The total length covers the interface and endpoint descriptors that follow as well. It has
    // to be asserted first, because the next check reads raw.size() bytes from the pointer.
    ASSERT_EQ(d1->wTotalLength, raw.size());
    EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<UInt8 *>(d1), reinterpret_cast<UInt8 *>(d1) + raw.size()),
              raw);
    EXPECT_EQ(d1->bNumInterfaces, 2);
    // The list has indexes 0 and 1, so 2 is one past the end. again pointed at a valid descriptor
    // before, which shows that the failing call clears it.
    EXPECT_EQ((*dev)->GetConfigurationDescriptorPtr(dev, 2, &again), kIOReturnNotFound);
    EXPECT_EQ(again, nullptr);

    // Descriptors could be read with the device closed; choosing a configuration and searching for
    // interfaces need it open.
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    ASSERT_EQ((*dev)->SetConfiguration(dev, 7), kIOReturnSuccess);
    // The counts are of interfaces, not settings: with every field open the answer is 2, although
    // there are three settings. Class 0xFF with setting 1 is found through the alternate setting
    // of interface 0. Class 3 and setting 1 both exist, but on different interfaces, so asking for
    // both finds none.
    struct Case {
        IOUSBFindInterfaceRequest req;
        std::size_t found;
    } cases[] = {
        {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, 2},
        {{3, 0xFFFF, 0xFFFF, 0xFFFF}, 1},
        {{0xFF, 0xFFFF, 0xFFFF, 1}, 1},
        {{3, 0xFFFF, 0xFFFF, 1}, 0},
        {{8, 0xFFFF, 0xFFFF, 0xFFFF}, 0},
    };
    for (auto &c : cases) {
        io_iterator_t it = 0;
        // A search that finds nothing still succeeds and gives an iterator that is empty from the
        // start, and that iterator must be released like the others.
        ASSERT_EQ((*dev)->CreateInterfaceIterator(dev, &c.req, &it), kIOReturnSuccess);
        std::size_t n = 0;
        while (io_service_t i = IOIteratorNext(it)) {
            ++n;
            IOObjectRelease(i);
        }
        IOObjectRelease(it);
        EXPECT_EQ(n, c.found) << "class " << c.req.bInterfaceClass << " setting " << c.req.bAlternateSetting;
    }
    (*dev)->USBDeviceClose(dev);
    (*dev)->Release(dev);
    IOObjectRelease(devices[0]);
    EXPECT_NOTHING_HELD();
}

TEST_F(UsbTest, InterfaceClaimSettingsAndPipes)
{
    auto phone = addPhone();
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    IOUSBDeviceInterface **dev = deviceObject(devices.at(0));
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    auto interfaces = interfaceHandles(dev);
    ASSERT_EQ(interfaces.size(), 1u);
    // The device pairs only with its own user client, and an interface only with its own.
    IOCFPlugInInterface **plug = nullptr;
    SInt32 score = 0;
    EXPECT_NE(IOCreatePlugInInterfaceForService(interfaces[0], kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plug, &score),
              kIOReturnSuccess);
    IOUSBInterfaceInterface **intf = interfaceObject(interfaces[0]);
    // A second object on the same interface handle, used to show that a claim belongs to one
    // object at a time.
    IOUSBInterfaceInterface **second = interfaceObject(interfaces[0]);
    ASSERT_TRUE(intf && second);

    // n starts at 99 so that the 0 expected for the first setting must have been written by the
    // call.
    UInt8 n = 99, dir, num, type, interval;
    UInt16 mps;
    // A zero-length request without a buffer is enough, because each use of it below is refused
    // before any data would matter.
    IOUSBDevRequest req{0x42, 0x12, 0, 0, 0, nullptr, 0};
    UInt32 size = 3;
    char buf[3];
    // Until the interface is claimed, each of these calls must report that it is not open, even
    // where an argument, such as pipe 1, would be valid later.
    EXPECT_EQ((*intf)->GetNumEndpoints(intf, &n), kIOReturnNotOpen);
    EXPECT_EQ((*intf)->SetAlternateInterface(intf, 1), kIOReturnNotOpen);
    EXPECT_EQ((*intf)->GetPipeProperties(intf, 1, &dir, &num, &type, &mps, &interval), kIOReturnNotOpen);
    EXPECT_EQ((*intf)->ControlRequest(intf, 0, &req), kIOReturnNotOpen);
    EXPECT_EQ((*intf)->ReadPipe(intf, 1, buf, &size), kIOReturnNotOpen);
    EXPECT_EQ((*intf)->USBInterfaceClose(intf), kIOReturnNotOpen);

    ASSERT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnSuccess);
    EXPECT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnExclusiveAccess);
    // The claim is exclusive across objects as well, and the phone records it by interface number.
    EXPECT_EQ((*second)->USBInterfaceOpen(second), kIOReturnExclusiveAccess);
    EXPECT_EQ(phone->claimedInterfaces(), std::set<std::uint8_t>{0});
    EXPECT_EQ(counters().claimedInterfaces, 1);
    EXPECT_EQ((*intf)->GetNumEndpoints(intf, &n), kIOReturnSuccess);
    // A freshly claimed interface is on setting 0, which has no endpoints here. That is why pipe 1
    // is a bad argument until setting 1 has been chosen.
    EXPECT_EQ(n, 0);
    EXPECT_EQ((*intf)->GetPipeProperties(intf, 1, &dir, &num, &type, &mps, &interval), kIOReturnBadArgument);
    EXPECT_EQ((*intf)->SetAlternateInterface(intf, 2), kIOReturnNotFound);
    // Choosing the setting is what creates the pipes, so this must come before any pipe is used.
    ASSERT_EQ((*intf)->SetAlternateInterface(intf, 1), kIOReturnSuccess);
    EXPECT_EQ((*intf)->GetNumEndpoints(intf, &n), kIOReturnSuccess);
    EXPECT_EQ(n, 6);

    // Pipes are numbered from 1 in the order of the setting's endpoints, so pipe p is compared
    // with want[p - 1]. An endpoint number can appear twice, once for each direction: pipes 2 and
    // 3 are both endpoint 2.
    struct Pipe {
        UInt8 dir, num, type;
        UInt16 mps;
        UInt8 interval;
    } want[] = {{kUSBIn, 1, kUSBInterrupt, 16, 8}, {kUSBOut, 2, kUSBBulk, 64, 0}, {kUSBIn, 2, kUSBBulk, 64, 0},
                {kUSBOut, 3, kUSBIsoc, 16, 1},     {kUSBIn, 3, kUSBIsoc, 16, 1},  {kUSBIn, 4, kUSBIsoc, 16, 1}};
    for (UInt8 p = 1; p <= 6; ++p) {
        ASSERT_EQ((*intf)->GetPipeProperties(intf, p, &dir, &num, &type, &mps, &interval), kIOReturnSuccess);
        const Pipe &w = want[p - 1];
        // Going through int makes a failure print numbers, where UInt8 values could come out as
        // characters, and it compares all five properties at once.
        EXPECT_EQ((std::vector<int>{dir, num, type, mps, interval}),
                  (std::vector<int>{w.dir, w.num, w.type, w.mps, w.interval}))
            << "pipe " << int(p);
    }
    // Both ends of the range are tried: 0 is the default control pipe, which has no entry among
    // the properties, and 7 is one past the last pipe.
    EXPECT_EQ((*intf)->GetPipeProperties(intf, 0, &dir, &num, &type, &mps, &interval), kIOReturnBadArgument);
    EXPECT_EQ((*intf)->GetPipeProperties(intf, 7, &dir, &num, &type, &mps, &interval), kIOReturnBadArgument);
    // Only IN pipes can be read, and control requests go on the default pipe only.
    size = 3;
    // Pipe 2 is the bulk OUT pipe in the table above.
    EXPECT_EQ((*intf)->ReadPipe(intf, 2, buf, &size), kIOReturnBadArgument);
    EXPECT_EQ((*intf)->ControlRequest(intf, 1, &req), kIOReturnBadArgument);

    EXPECT_EQ((*intf)->USBInterfaceClose(intf), kIOReturnSuccess);
    EXPECT_TRUE(phone->claimedInterfaces().empty());
    // Once the first object has closed the interface, the other one may claim it, with no need for
    // the first to be freed.
    EXPECT_EQ((*second)->USBInterfaceOpen(second), kIOReturnSuccess);
    // Freed while claimed: the services give the claim back.
    EXPECT_EQ((*second)->Release(second), 0u);
    EXPECT_TRUE(phone->claimedInterfaces().empty());
    EXPECT_EQ((*intf)->Release(intf), 0u);
    IOObjectRelease(interfaces[0]);
    (*dev)->USBDeviceClose(dev);
    (*dev)->Release(dev);
    IOObjectRelease(devices[0]);
    EXPECT_NOTHING_HELD();
}

// One command exchange at the wire, as the transcript and its live sink show it.
TEST_F(UsbTest, CommandExchangeAtTheWire)
{
    auto phone = addPhone();
    std::vector<std::string> live;
    // The sink is set before the first lookup, so it receives the device-matched line too and can
    // be compared with the whole transcript.
    setTranscriptSink([&](const TranscriptEntry &e) { live.push_back(formatEntry(e)); });
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    IOUSBDeviceInterface **dev = deviceObject(devices.at(0));
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    // The expected transcript has no set-configuration line: the simulated phone's interfaces can
    // be found as soon as it is open.
    auto interfaces = interfaceHandles(dev);
    IOUSBInterfaceInterface **intf = interfaceObject(interfaces.at(0));
    ASSERT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnSuccess);
    ASSERT_EQ((*intf)->SetAlternateInterface(intf, 1), kIOReturnSuccess);

    char buffer[1024] = "AT1D0301234\n";
    // The command is 12 bytes long: four for AT1D, seven digits and the newline. The done count
    // starts at 99, so the 12 checked afterwards must come from the call.
    IOUSBDevRequest req{0x42, 0x12, 0, 0, 12, buffer, 99};
    ASSERT_EQ((*intf)->ControlRequest(intf, 0, &req), kIOReturnSuccess);
    EXPECT_EQ(req.wLenDone, 12u);
    UInt32 size = 3;
    // The interrupt pipe announces that a reply is ready. Only after this is the reply itself
    // fetched with a second control request.
    ASSERT_EQ((*intf)->ReadPipe(intf, 1, buffer, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 3u);
    // The length is given explicitly because the last byte is zero; built from the bare literal,
    // the string would end after two bytes.
    EXPECT_EQ(std::string(buffer, 3), std::string("5\003\000", 3));
    // The same request and buffer are turned round for the reply: bit 7 is set in 0xC2, so data
    // now flows from device to host.
    req.bmRequestType = 0xC2;
    req.bRequest = 0x13;
    // This is only the room offered. The reply uses 3 of the 84 bytes and wLenDone says so, while
    // the transcript shows the requested length, 0054 in hex.
    req.wLength = 84;
    req.wLenDone = 0;
    ASSERT_EQ((*intf)->ControlRequest(intf, 0, &req), kIOReturnSuccess);
    EXPECT_EQ(req.wLenDone, 3u);
    EXPECT_EQ(std::string(buffer, 3), "OK\n");
    // Only what was sent counts as a command; fetching the reply adds nothing to the list.
    EXPECT_EQ(phone->commands(), std::vector<std::string>{"AT1D0301234\n"});

    (*intf)->USBInterfaceClose(intf);
    (*intf)->Release(intf);
    IOObjectRelease(interfaces[0]);
    (*dev)->USBDeviceClose(dev);
    (*dev)->Release(dev);
    IOObjectRelease(devices[0]);

    // Only traffic and changes of state are listed. Making plug-ins, counting references and
    // releasing handles leave no lines, although this test does all of them. The length 000c is
    // the 12 bytes of the command.
    std::vector<std::string> want = {
        "device-matched 0681:0022 bus 001 address 002",
        "device-open 001:002 -> 00000000",
        "interface-open 001:002 0 -> 00000000",
        "alt-setting 001:002 0 1 -> 00000000",
        "control-out 42 12 0000 0000 000c \"AT1D0301234\\n\" -> 00000000",
        "read-pipe 1 \"5\\003\\000\" -> 00000000",
        "control-in c2 13 0000 0000 0054 \"OK\\n\" -> 00000000",
        "interface-close 001:002 0 -> 00000000",
        "device-close 001:002 -> 00000000",
    };
    EXPECT_EQ(transcriptLines(), want);
    EXPECT_EQ(live, want);
    clearTranscript();
    EXPECT_TRUE(transcript().empty());
    EXPECT_NOTHING_HELD();
}

// A backend device that notes the timeouts it is given.
class TimedPhone : public SimDevice {
public:
    using SimDevice::SimDevice;
    // Notes the timeout and then hands over to SimDevice, so the phone behaves as usual. The note
    // comes first, which means a transfer that fails or times out is recorded as well.
    Status controlTransfer(const SetupPacket &s, std::uint8_t *d, std::uint32_t *done, unsigned ms) override
    {
        controlMs.push_back(ms);
        return SimDevice::controlTransfer(s, d, done, ms);
    }
    Status readEndpoint(const EndpointInfo &e, std::uint8_t *b, std::uint32_t *len, unsigned ms) override
    {
        readMs.push_back(ms);
        return SimDevice::readEndpoint(e, b, len, ms);
    }
    // One entry per transfer in call order, so a test can check both the values and the number of
    // transfers.
    std::vector<unsigned> controlMs, readMs;
};

// A minimal backend whose bus holds a single TimedPhone. It is needed so that the services talk to
// the recording device rather than a plain SimDevice.
class TimedBus : public Backend {
public:
    std::string name() const override { return "timed"; }
    // Replaces whatever the list held and returns 0 for success. phone must be set before the
    // first lookup, or the list would contain a null device.
    Status devices(std::vector<std::shared_ptr<Device>> *out) override
    {
        *out = {phone};
        return 0;
    }
    std::shared_ptr<TimedPhone> phone;
};

TEST_F(UsbTest, RequestsAndReadsUseTheTimeouts)
{
    EXPECT_EQ(controlTimeoutMs(), qdtest::kDefaultTimeoutMs);
    EXPECT_EQ(readTimeoutMs(), qdtest::kDefaultTimeoutMs);
    auto bus = std::make_shared<TimedBus>();
    SimDeviceConfig config = defaultPhoneConfig();
    // A silent phone accepts the command but never announces a reply, which forces the read to
    // time out.
    config.phone.silent = true;
    // The simulated phone does not really wait then; timedOutMs() reports the time the read would
    // have taken.
    config.realTimeouts = false;
    bus->phone = std::make_shared<TimedPhone>(config);
    setBackend(bus);
    // The control timeout comes first and the read timeout second. They differ so that a swap
    // would show in the recorded values.
    setTimeouts(70, 90);

    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    IOUSBDeviceInterface **dev = deviceObject(devices.at(0));
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    auto interfaces = interfaceHandles(dev);
    IOUSBInterfaceInterface **intf = interfaceObject(interfaces.at(0));
    ASSERT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnSuccess);
    ASSERT_EQ((*intf)->SetAlternateInterface(intf, 1), kIOReturnSuccess);
    char buffer[8] = "ATZ\n";
    IOUSBDevRequest req{0x42, 0x12, 0, 0, 4, buffer, 0};
    // Silence affects only the announcement, so sending the command still succeeds.
    EXPECT_EQ((*intf)->ControlRequest(intf, 0, &req), kIOReturnSuccess);
    UInt32 size = 3;
    // On a timeout the size is set as well: it goes from the 3 bytes asked for to 0 received.
    EXPECT_EQ((*intf)->ReadPipe(intf, 1, buffer, &size), kIOReturnTimeout);
    EXPECT_EQ(size, 0u);
    // Comparing whole vectors also proves that opening, claiming and choosing the setting made no
    // control transfer of their own through the device.
    EXPECT_EQ(bus->phone->controlMs, std::vector<unsigned>{70});
    EXPECT_EQ(bus->phone->readMs, std::vector<unsigned>{90});
    EXPECT_EQ(bus->phone->timedOutMs(), 90u);

    (*intf)->USBInterfaceClose(intf);
    (*intf)->Release(intf);
    IOObjectRelease(interfaces[0]);
    (*dev)->USBDeviceClose(dev);
    (*dev)->Release(dev);
    IOObjectRelease(devices[0]);
    EXPECT_NOTHING_HELD();
}

TEST_F(UsbTest, MasterPortsAreCounted)
{
    mach_port_t a = 0, b = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &a), kIOReturnSuccess);
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &b), kIOReturnSuccess);
    EXPECT_NE(a, 0u);
    // Each call hands out a new port rather than sharing one, so each must be given back
    // separately.
    EXPECT_NE(a, b);
    EXPECT_EQ(counters().ports, 2);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), a), kIOReturnSuccess);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), a), kIOReturnBadArgument);
    // Naming another task is refused and must not use up the port; the count of 1 below shows that
    // b is still held.
    EXPECT_EQ(mach_port_deallocate(mach_task_self() + 1, b), kIOReturnBadArgument);
    EXPECT_EQ(counters().ports, 1);
    // A lookup on an unknown port is refused and still takes the dictionary.
    io_iterator_t it = 1;
    // a was given back above and so counts as unknown. The dictionary is created in the argument
    // and no pointer to it is kept, so if the lookup did not take it the final check would find
    // it.
    EXPECT_EQ(IOServiceGetMatchingServices(a, IOServiceMatching("IOUSBDevice"), &it), kIOReturnBadArgument);
    EXPECT_EQ(it, 0u);
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), b), kIOReturnSuccess);
    // The total stays at 2 after both ports are returned, because it counts ports handed out and
    // not ports held.
    EXPECT_EQ(counters().portsObtained, 2);
    EXPECT_NOTHING_HELD();
}

// ---- Planned faults: every call of a plug-in-like walk, failed in turn ----

using Results = std::map<std::string, std::vector<long>>;

// Walks the bus as the plug-in does and gives back everything it obtained,
// whatever fails; notes each call's result by its name.
void walk(Results &r)
{
    // Passes the value through after noting it, so a call can be recorded right inside an if or
    // while condition.
    auto note = [&](const char *op, long v) {
        r[op].push_back(v);
        return v;
    };
    mach_port_t port = 0;
    if (note("IOMasterPort", IOMasterPort(MACH_PORT_NULL, &port))) return;
    CFMutableDictionaryRef dict = IOServiceMatching("IOUSBDevice");
    // What is noted is whether there is a dictionary, so success is 1 and a fault is 0, the
    // reverse of a status. The port must still go back before leaving.
    if (!note("IOServiceMatching", dict != nullptr)) {
        note("mach_port_deallocate", mach_port_deallocate(mach_task_self(), port));
        return;
    }
    io_iterator_t devices = 0;
    // The dictionary is not released here even if the lookup fails, since the lookup takes it
    // either way. A failure leaves devices at 0, and the loop below then ends at once.
    note("IOServiceGetMatchingServices", IOServiceGetMatchingServices(port, dict, &devices));
    // A fault here looks just like the end of the list, so the iterator is released after the loop
    // in both cases.
    while (io_service_t d = note("IOIteratorNext", IOIteratorNext(devices))) {
        IOCFPlugInInterface **plug = nullptr;
        SInt32 score;
        if (!note("IOCreatePlugInInterfaceForService",
                  IOCreatePlugInInterfaceForService(d, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                                    &score))) {
            IOUSBDeviceInterface **dev = nullptr;
            // The result is noted but not acted on; whether dev was filled decides what follows.
            // The plug-in is destroyed in either case.
            note("QueryInterface", (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID),
                                                           reinterpret_cast<LPVOID *>(&dev)));
            note("IODestroyPlugInInterface", IODestroyPlugInInterface(plug));
            if (dev) {
                // A count of 2 proves that the reference was added. A faulted AddRef returns the
                // planned value and adds none, so releasing after it would free the object too
                // early.
                if (note("AddRef", (*dev)->AddRef(dev)) == 2) note("Release", (*dev)->Release(dev));
                // Only an opened device gets the matching close further down; after a refused open
                // the walk goes straight to the release.
                if (!note("USBDeviceOpen", (*dev)->USBDeviceOpen(dev))) {
                    UInt8 configs = 0;
                    IOUSBConfigurationDescriptorPtr desc = nullptr;
                    note("GetNumberOfConfigurations", (*dev)->GetNumberOfConfigurations(dev, &configs));
                    note("GetConfigurationDescriptorPtr", (*dev)->GetConfigurationDescriptorPtr(dev, 0, &desc));
                    // A faulted descriptor call leaves desc null, and the configuration value is
                    // read through it.
                    if (desc) note("SetConfiguration", (*dev)->SetConfiguration(dev, desc->bConfigurationValue));
                    IOUSBFindInterfaceRequest req{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
                    io_iterator_t ifs = 0;
                    note("CreateInterfaceIterator", (*dev)->CreateInterfaceIterator(dev, &req, &ifs));
                    while (io_service_t i = note("IOIteratorNext", IOIteratorNext(ifs))) {
                        IOCFPlugInInterface **ip = nullptr;
                        if (!note("IOCreatePlugInInterfaceForService",
                                  IOCreatePlugInInterfaceForService(i, kIOUSBInterfaceUserClientTypeID,
                                                                    kIOCFPlugInInterfaceID, &ip, &score))) {
                            IOUSBInterfaceInterface **intf = nullptr;
                            note("QueryInterface",
                                 (*ip)->QueryInterface(ip, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID),
                                                       reinterpret_cast<LPVOID *>(&intf)));
                            note("IODestroyPlugInInterface", IODestroyPlugInInterface(ip));
                            if (intf) {
                                if (!note("USBInterfaceOpen", (*intf)->USBInterfaceOpen(intf))) {
                                    UInt8 n = 0, dir, num, type, interval;
                                    UInt16 mps;
                                    note("GetNumEndpoints", (*intf)->GetNumEndpoints(intf, &n));
                                    // The endpoints are counted before and after this call. If it
                                    // fails, the walk goes on regardless, and the calls on pipes
                                    // simply note their own errors.
                                    note("SetAlternateInterface", (*intf)->SetAlternateInterface(intf, 1));
                                    note("GetNumEndpoints", (*intf)->GetNumEndpoints(intf, &n));
                                    // The bound is fixed at 6 instead of n, so the number of calls
                                    // does not depend on what GetNumEndpoints returned.
                                    for (UInt8 p = 1; p <= 6; ++p)
                                        note("GetPipeProperties",
                                             (*intf)->GetPipeProperties(intf, p, &dir, &num, &type, &mps, &interval));
                                    char buf[64] = "ATZ\n";
                                    IOUSBDevRequest rq{0x42, 0x12, 0, 0, 4, buf, 0};
                                    note("ControlRequest", (*intf)->ControlRequest(intf, 0, &rq));
                                    UInt32 size = 3;
                                    note("ReadPipe", (*intf)->ReadPipe(intf, 1, buf, &size));
                                    rq.bmRequestType = 0xC2;
                                    rq.bRequest = 0x13;
                                    // Room for the short reply to ATZ, well inside the 64-byte
                                    // buffer that the command was sent from.
                                    rq.wLength = 3;
                                    note("ControlRequest", (*intf)->ControlRequest(intf, 0, &rq));
                                    // Not retried when it reports a fault, because a failing close
                                    // still gives up the claim.
                                    note("USBInterfaceClose", (*intf)->USBInterfaceClose(intf));
                                }
                                note("Release", (*intf)->Release(intf));
                            }
                        }
                        note("IOObjectRelease", IOObjectRelease(i));
                    }
                    // After a failed search there is no iterator, and releasing a null handle
                    // would only add an error to the notes.
                    if (ifs) note("IOObjectRelease", IOObjectRelease(ifs));
                    note("USBDeviceClose", (*dev)->USBDeviceClose(dev));
                }
                note("Release", (*dev)->Release(dev));
            }
        }
        note("IOObjectRelease", IOObjectRelease(d));
    }
    if (devices) note("IOObjectRelease", IOObjectRelease(devices));
    note("mach_port_deallocate", mach_port_deallocate(mach_task_self(), port));
}

TEST_F(UsbTest, EveryCallFailedInTurnLeavesNothingHeld)
{
    // These names must be spelled as the call log spells them. The check after the clean walk
    // catches a name that the walk does not reach, so a new service needs both an entry here and a
    // call in walk().
    const std::set<std::string> ops = {
        "IOMasterPort", "IOServiceMatching", "IOServiceGetMatchingServices", "IOIteratorNext", "IOObjectRelease",
        "IOCreatePlugInInterfaceForService", "QueryInterface", "AddRef", "Release", "IODestroyPlugInInterface",
        "USBDeviceOpen", "USBDeviceClose", "GetNumberOfConfigurations", "GetConfigurationDescriptorPtr",
        "SetConfiguration", "CreateInterfaceIterator", "USBInterfaceOpen", "USBInterfaceClose", "GetNumEndpoints",
        "SetAlternateInterface", "GetPipeProperties", "ControlRequest", "ReadPipe", "mach_port_deallocate"};
    // Calls that hand back an object or handle give null; the rest give the planned status.
    const std::set<std::string> nullOnFault = {"IOServiceMatching", "IOIteratorNext"};

    auto phone = addPhone();
    // Recording is on for the clean walk alone. The log then tells how often each operation is
    // called, and that count sets how many runs the operation gets.
    qd::calls::setRecording(true);
    Results clean;
    walk(clean);
    std::map<std::string, int> calls;
    for (const std::string &op : qd::calls::log()) calls[op]++;
    qd::calls::setRecording(false);
    // The walk has to balance without any faults first; otherwise the faulted runs below would
    // prove nothing.
    ASSERT_TRUE(counters().nothingLive());
    for (const std::string &op : ops) ASSERT_GT(calls[op], 0) << op << " is not called by the walk";

    for (const std::string &op : ops) {
        // Each call gets a run of its own. GetPipeProperties, for example, is called for six
        // pipes, so it is failed in six separate walks.
        for (int nth = 1; nth <= calls[op]; ++nth) {
            SCOPED_TRACE(op + " call " + std::to_string(nth));
            // Starts each run afresh, so that no run depends on the one before it.
            qd::calls::reset();
            qd::calls::planFault(op, nth, kPlanned);
            Results r;
            walk(r);
            // Up to the faulted call the walk is the same as the clean one, so that call must have
            // been reached. After it the walk may be shorter, which is why the sizes are not
            // compared for equality.
            ASSERT_GE(r[op].size(), static_cast<std::size_t>(nth));
            // A status stored as long may have been sign-extended on the way; the cast back to
            // Status below removes that before comparing.
            long got = r[op][nth - 1];
            if (nullOnFault.count(op))
                EXPECT_EQ(got, 0);
            else
                EXPECT_EQ(static_cast<Status>(got), kPlanned);
            // One phone serves all the runs, so a claim or an open left behind by one fault would
            // also upset the runs after it.
            EXPECT_NOTHING_HELD();
            EXPECT_FALSE(phone->isOpen());
            EXPECT_TRUE(phone->claimedInterfaces().empty());
        }
    }
}

// The clean-up calls still do their work when they are made to fail.
TEST_F(UsbTest, FailingCleanUpStillGivesBack)
{
    auto phone = addPhone();
    auto devices = matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID);
    IOUSBDeviceInterface **dev = deviceObject(devices.at(0));
    ASSERT_EQ((*dev)->USBDeviceOpen(dev), kIOReturnSuccess);
    auto interfaces = interfaceHandles(dev);
    IOUSBInterfaceInterface **intf = interfaceObject(interfaces.at(0));
    ASSERT_EQ((*intf)->USBInterfaceOpen(intf), kIOReturnSuccess);
    (*intf)->AddRef(intf);

    // Four different operations are planned at once. Each fault waits for the next call of its own
    // operation and is then used up.
    qd::calls::planFault("USBInterfaceClose", 1, kPlanned);
    qd::calls::planFault("USBDeviceClose", 1, kPlanned);
    qd::calls::planFault("Release", 1, 5);
    qd::calls::planFault("IOObjectRelease", 1, kPlanned);
    clearTranscript();
    EXPECT_EQ((*intf)->USBInterfaceClose(intf), kPlanned);
    EXPECT_TRUE(phone->claimedInterfaces().empty());
    // The planned 5 replaces the returned count, but the reference is dropped all the same. There
    // were three references, two on the interface object and one on the device, and two remain.
    EXPECT_EQ((*intf)->Release(intf), 5u);
    EXPECT_EQ(counters().objectReferences, 2);  // the interface's second one and the device's
    // The fault is spent, so this call returns the true count. It reaches 0, which confirms that
    // the faulted Release did its work.
    EXPECT_EQ((*intf)->Release(intf), 0u);
    // The handle is gone although the call reports a failure, so releasing it again would be an
    // error.
    EXPECT_EQ(IOObjectRelease(interfaces[0]), kPlanned);
    EXPECT_EQ(counters().interfaceHandles, 0);
    EXPECT_EQ((*dev)->USBDeviceClose(dev), kPlanned);
    EXPECT_FALSE(phone->isOpen());
    // A planned status is marked in the transcript, which tells it apart from one that the
    // simulated device gave itself.
    EXPECT_EQ(transcriptLines(), (std::vector<std::string>{"interface-close 001:002 0 -> e0da00f1 (planned)",
                                                           "device-close 001:002 -> e0da00f1 (planned)"}));
    (*dev)->Release(dev);
    IOObjectRelease(devices[0]);
    EXPECT_NOTHING_HELD();
}

TEST_F(UsbTest, FaultOnTheSecondOpenHitsTheSecondPhone)
{
    addPhone(1, 2);
    addPhone(1, 3);
    // Calls are counted by name across all objects, so the second open is the first one made on
    // the second device.
    qd::calls::planFault("USBDeviceOpen", 2, kIOReturnNotPermitted);
    std::vector<IOReturn> opened;
    // The handles come in bus order, address 2 before address 3, and the position of the fault
    // depends on that.
    for (io_service_t d : matchDevices(QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID)) {
        IOUSBDeviceInterface **dev = deviceObject(d);
        Status st = (*dev)->USBDeviceOpen(dev);
        opened.push_back(st);
        // A refused open must not be followed by a close, but the object and the handle have to be
        // given back either way.
        if (st == kIOReturnSuccess) (*dev)->USBDeviceClose(dev);
        (*dev)->Release(dev);
        IOObjectRelease(d);
    }
    EXPECT_EQ(opened, (std::vector<IOReturn>{kIOReturnSuccess, kIOReturnNotPermitted}));
    auto lines = transcriptLines();
    // Searches for one line because the transcript also holds the lookup, the first phone's open
    // and its close.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "device-open 001:003 -> e0da0005 (planned)"), lines.end());
    EXPECT_NOTHING_HELD();
}

TEST(Transcript, QuotesBytesAsACString)
{
    // Printable bytes stay as they are, so 0x35 becomes 5, and bytes without a short escape get
    // three octal digits, so 0xFF becomes \377. A C octal escape ends after three digits, so a
    // following 7 is read as a character of its own. No bytes at all give an empty pair of quotes.
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char *quoted;
    } cases[] = {
        {{}, "\"\""},
        {{'A', 'T', '^', 'S', '=', '1', '\n'}, "\"AT^S=1\\n\""},
        {{'"', '\\', '\r', '\t'}, "\"\\\"\\\\\\r\\t\""},
        {{0x35, 0x03, 0x00, 0x7F, 0xFF, '7'}, "\"5\\003\\000\\177\\3777\""},
    };
    for (const Case &c : cases) EXPECT_EQ(quoteBytes(c.bytes), c.quoted);
}

}  // namespace
}  // namespace usbsim
