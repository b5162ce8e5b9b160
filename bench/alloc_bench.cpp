// Heap allocations during buildDialString, sendATCommand and transferData,
// counted by the replaced malloc. The exchange and the sequence run twice:
// on an interface whose table answers from fixed buffers (what the plug-in
// itself allocates) and on an open interface of the simulated services (what
// the plug-in and our platform layer allocate together). Real pauses.
#include "alloc_hook.h"
#include "bench.h"

#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace qdbench {

const std::vector<std::string> &exampleNumbers();

namespace {

// A phone behind a bare table: every request succeeds, the notification is
// "5" with a reply of 3 bytes, the reply "OK\n".
IOReturn fixedControl(void *, UInt8, IOUSBDevRequest *req)
{
    if (req->bmRequestType == 0xC2) {
        std::size_t n = req->wLength < 3 ? req->wLength : 3;
        std::memcpy(req->pData, "OK\n", n);
        req->wLenDone = (UInt32)n;
    } else {
        req->wLenDone = req->wLength;
    }
    return 0;
}

IOReturn fixedRead(void *, UInt8, void *buf, UInt32 *size)
{
    static const unsigned char note[3] = {'5', 3, 0};
    std::memcpy(buf, note, *size < 3 ? *size : 3);
    return 0;
}

IOUSBInterfaceInterface makeFixedTable()
{
    IOUSBInterfaceInterface t{};
    t.ControlRequest = fixedControl;
    t.ReadPipe = fixedRead;
    return t;
}
IOUSBInterfaceInterface gFixedTable = makeFixedTable();
IOUSBInterfaceInterface *gFixed = &gFixedTable;

// The open interface of the default phone on the simulated services; the
// device and interface stay open for the run.
IOUSBInterfaceInterface **simulatedInterface()
{
    static IOUSBInterfaceInterface **intf = [] {
        qd::usb::setBackend(qd::usb::makeDefaultPhoneBackend());
        io_iterator_t devices = 0;
        IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching("IOUSBDevice"), &devices);
        io_service_t device = IOIteratorNext(devices);
        IOCFPlugInInterface **plug = nullptr;
        SInt32 score = 0;
        IOCreatePlugInInterfaceForService(device, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score);
        IOUSBDeviceInterface **dev = nullptr;
        (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), (LPVOID *)&dev);
        IODestroyPlugInInterface(plug);
        (*dev)->USBDeviceOpen(dev);
        (*dev)->SetConfiguration(dev, 1);
        IOUSBFindInterfaceRequest req = {kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                         kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
        io_iterator_t interfaces = 0;
        (*dev)->CreateInterfaceIterator(dev, &req, &interfaces);
        io_service_t handle = IOIteratorNext(interfaces);
        IOCreatePlugInInterfaceForService(handle, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                          &score);
        IOUSBInterfaceInterface **i = nullptr;
        (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID), (LPVOID *)&i);
        IODestroyPlugInInterface(plug);
        (*i)->USBInterfaceOpen(i);
        (*i)->SetAlternateInterface(i, 1);
        return i;
    }();
    return intf;
}

void dialStringAllocations(benchmark::State &state)
{
    useGermanSettings();
    char buffer[64];
    auto all = [&] {
        for (const std::string &n : exampleNumbers()) {
            std::memcpy(buffer, n.c_str(), n.size() + 1);
            buildDialString(buffer);
        }
    };
    all();  // standard output gets its buffer at its first line
    long counted = 0;
    for (auto _ : state) {
        heapWindowStart();
        all();
        counted += heapWindowEnd().allocations;
    }
    state.counters["plugin"] = (double)counted / (double)state.iterations();
    state.counters["numbers"] = (double)exampleNumbers().size();
}

// Allocations of one call of run on each interface, and whether both succeeded.
template <class Run>
void exchangeAllocations(benchmark::State &state, Run run)
{
    IOUSBInterfaceInterface **sim = simulatedInterface();
    std::strcpy(dialNumCString, "0301234");
    long own = 0, withSim = 0;
    bool ok = true;
    for (auto _ : state) {
        heapWindowStart();
        ok = run(&gFixed) == 0 && ok;
        own += heapWindowEnd().allocations;
        heapWindowStart();
        ok = run(sim) == 0 && ok;
        withSim += heapWindowEnd().allocations;
        qd::usb::clearTranscript();
    }
    if (!ok) {
        state.SkipWithError("an exchange failed");
        return;
    }
    state.counters["plugin"] = (double)own / (double)state.iterations();
    state.counters["simulated_services"] = (double)withSim / (double)state.iterations();
}

void sendAllocations(benchmark::State &state)
{
    exchangeAllocations(state, [](IOUSBInterfaceInterface **intf) {
        std::strcpy(atCommand, "ATZ\n");
        return sendATCommand(intf);
    });
}

void transferAllocations(benchmark::State &state)
{
    exchangeAllocations(state, [](IOUSBInterfaceInterface **intf) { return transferData(intf, 3, 2); });
}

}  // namespace

void registerAllocationBenchmarks()
{
    benchmark::RegisterBenchmark("allocations/buildDialString", dialStringAllocations)->Iterations(100);
    benchmark::RegisterBenchmark("allocations/sendATCommand", sendAllocations)
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("allocations/transferData", transferAllocations)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace qdbench
