// The attached phones of one vendor and product, on any backend.
#include "qd/phones.h"

namespace qd::usb {
namespace {

constexpr std::uint8_t kInterfaceDescriptor = 4;
constexpr std::uint8_t kEndpointDescriptor = 5;

// Interfaces, settings and pipes of a raw configuration descriptor, in the
// order the descriptor gives them. An endpoint belongs to the setting whose
// interface descriptor came last before it.
void parseConfiguration(const std::vector<std::uint8_t> &raw, PhoneReport *report)
{
    if (raw.size() < 9) return;
    report->configurationValue = raw[5];
    AltSettingReport *setting = nullptr;
    std::size_t i = 0;
    while (i + 2 <= raw.size()) {
        const std::uint8_t length = raw[i];
        if (length < 2 || i + length > raw.size()) break;
        const std::uint8_t type = raw[i + 1];
        if (type == kInterfaceDescriptor && length >= 9) {
            const std::uint8_t number = raw[i + 2];
            InterfaceReport *in = nullptr;
            for (InterfaceReport &known : report->interfaces)
                if (known.interfaceNumber == number) in = &known;
            if (!in) {
                report->interfaces.push_back(InterfaceReport{number, {}});
                in = &report->interfaces.back();
            }
            in->settings.push_back(AltSettingReport{raw[i + 3], {}});
            setting = &in->settings.back();
        } else if (type == kEndpointDescriptor && length >= 7 && setting) {
            PipeReport pipe;
            pipe.pipeRef = static_cast<std::uint8_t>(setting->pipes.size() + 1);
            pipe.endpoint.address = raw[i + 2];
            pipe.endpoint.transferType = raw[i + 3] & 0x03;
            pipe.endpoint.maxPacketSize = static_cast<std::uint16_t>(raw[i + 4] | (raw[i + 5] << 8));
            pipe.endpoint.interval = raw[i + 6];
            if (setting->pipes.size() < 255) setting->pipes.push_back(pipe);
        }
        i += length;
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
    if (st != 0) return out;
    for (const std::shared_ptr<Device> &d : all) {
        if (!d || d->vendorId() != vendorId || d->productId() != productId) continue;
        PhoneReport report;
        report.bus = d->busNumber();
        report.address = d->deviceAddress();
        report.vendorId = d->vendorId();
        report.productId = d->productId();
        report.openStatus = d->open();
        std::uint8_t count = 0;
        std::vector<std::uint8_t> raw;
        if (d->configurationCount(&count) == 0 && count > 0 &&
            d->configurationDescriptor(0, &raw) == 0)
            parseConfiguration(raw, &report);
        if (report.openStatus == 0) d->close();
        out.push_back(std::move(report));
    }
    return out;
}

}  // namespace qd::usb
