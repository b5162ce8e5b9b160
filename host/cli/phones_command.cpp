// phones: the attached phones, their interfaces and pipes, and whether this
// user may open them.
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/output.h"
#include "dial/backend.h"
#include "dial/dial_report.h"
#include "dial/terminal_report.h"
#include "phone_text.h"

#include "qd/iousb.h"
#include "qd/phones.h"
#include "usb/IOUSBServices.h"
#include "usb/phone_id.h"

#include <cstdio>

namespace qd::host {
namespace {

const char *transferName(std::uint8_t type)
{
    static const char *names[] = {"control", "isochronous", "bulk", "interrupt"};
    return type < 4 ? names[type] : "unknown";
}

// One phone: its line, then its configuration, interfaces, settings and pipes.
void printPhone(const qd::usb::PhoneReport &p, const std::string &access)
{
    std::printf("phone %04x:%04x on bus %03u, address %03u%s: %s\n", p.vendorId, p.productId, p.bus, p.address,
                p.port.empty() ? "" : (", port " + p.port).c_str(), access.c_str());
    if (p.configurationValue) std::printf("  configuration %u\n", p.configurationValue);
    for (const qd::usb::InterfaceReport &in : p.interfaces) {
        std::printf("  interface %u\n", in.interfaceNumber);
        for (const qd::usb::AltSettingReport &s : in.settings) {
            std::printf("    setting %u:%s\n", s.alternateSetting, s.pipes.empty() ? " no pipes" : "");
            for (const qd::usb::PipeReport &pipe : s.pipes) {
                const qd::usb::EndpointInfo &e = pipe.endpoint;
                std::printf("      pipe %u: %s %s, endpoint 0x%02x, max packet %u, interval %u\n", pipe.pipeRef,
                            transferName(e.transferType), e.direction() ? "IN" : "OUT", e.address, e.maxPacketSize,
                            e.interval);
            }
        }
    }
}

}  // namespace

int commandPhones(Run &run)
{
    const Options &o = run.options;
    if (o.args.size() != 1) return usageError("phones takes no arguments");
    UsbChoice usb{o.simulate, o.scenario, ""};
    if (int rc = readScenario(&usb)) return rc;
    int rc = kExitDialled;
    std::string error;
    std::shared_ptr<qd::usb::Backend> backend = makeBackend(usb, &rc, &error);
    if (!backend) {
        say(error);
        return rc;
    }
    qd::usb::Status status = 0;
    if (o.trace)
        qd::usb::setTranscriptSink([](const qd::usb::TranscriptEntry &e) { say(qd::usb::formatEntry(e), false); });
    std::vector<qd::usb::PhoneReport> phones =
        qd::usb::listPhones(*backend, QD_PHONE_VENDOR_ID, QD_PHONE_PRODUCT_ID, &status);
    qd::usb::setTranscriptSink({});
    backend.reset();
    if (status != 0) {
        say("cannot list the USB devices: " + statusText(status));
        return kExitSystem;
    }
    if (phones.empty()) {
        say("no phone attached (looked for USB " QD_PHONE_ID_TEXT ")");
        return kExitNoPhone;
    }
    int openable = 0, denied = 0;
    for (const qd::usb::PhoneReport &p : phones) {
        if (p.openStatus == 0) {
            ++openable;
            printPhone(p, "this user may open it");
        } else if (p.openStatus == static_cast<qd::usb::Status>(kIOReturnNotPermitted)) {
            ++denied;
            printPhone(p, "this user may not open it: " + statusText(p.openStatus));
        } else {
            printPhone(p, "it cannot be opened: " + statusText(p.openStatus));
        }
    }
    if (openable > 0) return kExitDialled;
    if (denied > 0) {
        udevAdvice();
        say("permission denied: this user may not open the phone");
        return kExitDenied;
    }
    say("no attached phone can be opened");
    return kExitDialFailed;
}

}  // namespace qd::host
