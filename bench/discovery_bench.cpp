// Discovery among attached devices of which one is the phone: QuilldialInit
// finds it, opens and configures it, switches its interface to alternate
// setting 1 and checks its six pipes. The phone here has no OUT pipe of bulk
// or interrupt type, so no dial follows and only the walk is timed. With 1
// and with 127 devices on the bus; the difference is the cost of the 126
// others.
#include "bench.h"

#include "plugin/Quilldial.h"
#include "qd/iousb.h"
#include "qd/sim.h"

#include <benchmark/benchmark.h>

namespace qdbench {
namespace {

std::shared_ptr<qd::usb::SimBackend> bus(int devices)
{
    auto backend = std::make_shared<qd::usb::SimBackend>();
    for (int i = 1; i < devices; ++i) {
        qd::usb::SimDeviceConfig other = qd::usb::defaultPhoneConfig();
        other.vendorId = static_cast<std::uint16_t>(0x1000 + i);
        other.productId = static_cast<std::uint16_t>(i);
        other.bus = 1;
        other.address = static_cast<std::uint8_t>(i + 1);
        backend->addDevice(other);
    }
    qd::usb::SimDeviceConfig phone = qd::usb::defaultPhoneConfig();
    for (auto &setting : phone.configurations[0].interfaces[0].settings)
        for (auto &endpoint : setting.endpoints)
            if (endpoint.address == 0x02)
                endpoint.transferType = kUSBIsoc;
    phone.address = 1;
    backend->addDevice(phone);
    return backend;
}

void discovery(benchmark::State &state)
{
    auto backend = bus((int)state.range(0));
    qd::usb::setBackend(backend);
    qd::usb::clearTranscript();
    const qd::usb::Counters before = qd::usb::counters();
    QuilldialInit();
    const qd::usb::Counters after = qd::usb::counters();
    // The walk reaches the phone's interface in alternate setting 1, dials
    // nothing and gives everything back.
    bool alt = false, dialled = false;
    for (const qd::usb::TranscriptEntry &e : qd::usb::transcript()) {
        alt = alt || (e.kind == qd::usb::EntryKind::AltSetting && e.value == 1 && e.status == 0);
        dialled = dialled || e.kind == qd::usb::EntryKind::ControlOut;
    }
    const bool givenBack = after.handles() == before.handles() && after.plugIns == before.plugIns &&
                           after.objects == before.objects && after.openDevices == before.openDevices &&
                           after.claimedInterfaces == before.claimedInterfaces && after.ports == before.ports;
    if (!alt || dialled || !givenBack) {
        state.SkipWithError("the walk did not go as planned");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        QuilldialInit();
        if (++n == 256) {
            qd::usb::clearTranscript();
            n = 0;
        }
    }
    qd::usb::setBackend(nullptr);
    qd::usb::clearTranscript();
    state.counters["devices"] = (double)state.range(0);
}

}  // namespace

void registerDiscoveryBenchmarks()
{
    benchmark::RegisterBenchmark("discovery", discovery)->Arg(1)->Arg(127)->Unit(benchmark::kMicrosecond);
}

}  // namespace qdbench
