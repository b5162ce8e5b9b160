// The attached phones of one vendor and product, on any backend.
#include "qd/phones.h"

#include "qd/iousb.h"

#include "platform/usb/descriptors.h"

namespace qd::usb {
namespace {

// Interfaces, settings and pipes of a raw configuration descriptor, in the
// order the descriptor gives them.
void readConfiguration(const std::vector<std::uint8_t> &raw, PhoneReport *report)
{
    const std::optional<descriptor::Configuration> c = descriptor::readConfiguration(raw);
    // A descriptor that does not parse leaves the report unchanged, so the phone is still listed,
    // just without interfaces.
    if (!c) return;
    report->configurationValue = c->header.bConfigurationValue;
    for (const descriptor::Setting &s : c->settings) {
        const std::uint8_t number = s.interface.bInterfaceNumber;
        // Settings arrive as one flat list, so those with the same interface number are gathered
        // under one InterfaceReport. The pointer is looked up anew for each setting because a
        // push_back on interfaces may move the reports.
        InterfaceReport *in = nullptr;
        for (InterfaceReport &known : report->interfaces)
            if (known.interfaceNumber == number) in = &known;
        if (!in) {
            report->interfaces.push_back(InterfaceReport{number, {}});
            in = &report->interfaces.back();
        }
        in->settings.push_back(AltSettingReport{s.interface.bAlternateSetting, {}});
        AltSettingReport &setting = in->settings.back();
        for (const descriptor::EndpointDescriptor &e : s.endpoints) {
            // pipeRef is one byte and counts from 1: the 255th pipe gets 255, and a 256th would
            // wrap to 0.
            if (setting.pipes.size() >= 255) break;
            PipeReport pipe;
            pipe.pipeRef = static_cast<std::uint8_t>(setting.pipes.size() + 1);
            pipe.endpoint = descriptor::endpointInfo(e);
            setting.pipes.push_back(pipe);
        }
    }
}

}  // namespace

std::vector<PhoneReport> listPhones(Backend &backend, std::uint16_t vendorId, std::uint16_t productId,
                                    Status *status)
{
    std::vector<PhoneReport> out;
    std::vector<std::shared_ptr<Device>> all;
    Status st = backend.devices(&all);
    if (status) *status = st;
    // On failure the caller gets an empty list, and only the status tells that apart from no
    // matching phone.
    if (st != 0) return out;
    for (const std::shared_ptr<Device> &d : all) {
        if (!d || d->vendorId() != vendorId || d->productId() != productId) continue;
        PhoneReport report;
        report.bus = d->busNumber();
        report.address = d->deviceAddress();
        report.port = d->portPath();
        report.vendorId = d->vendorId();
        report.productId = d->productId();
        auto entry = [](EntryKind kind, Status s) {
            TranscriptEntry e;
            e.kind = kind;
            e.status = s;
            return e;
        };
        recordEntry(entry(EntryKind::DeviceMatched, 0), d.get());
        // A failed open does not drop the phone: the status goes into the report and the
        // descriptor is still asked for.
        report.openStatus = d->open();
        recordEntry(entry(EntryKind::DeviceOpen, report.openStatus), d.get());
        std::uint8_t count = 0;
        std::vector<std::uint8_t> raw;
        if (d->configurationCount(&count) == 0 && count > 0 &&
            d->configurationDescriptor(0, &raw) == 0)
            readConfiguration(raw, &report);
        // Only a successful open is paired with a close. The close runs while the entry is being
        // built, so the transcript holds its result.
        if (report.openStatus == 0) recordEntry(entry(EntryKind::DeviceClose, d->close()), d.get());
        out.push_back(std::move(report));
    }
    return out;
}

}  // namespace qd::usb
