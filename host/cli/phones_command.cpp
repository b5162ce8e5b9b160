// phones: the attached phones, their interfaces and pipes, and whether this
// user may open them.
#include "cli/commands.h"

#include "common/exit_status.h"
#include "common/i18n.h"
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
    // TRANSLATORS: the kinds of USB transfer a pipe makes, as the USB standard names them (many languages keep the
    // English terms).
    static const char *names[] = {N_("control"), N_("isochronous"), N_("bulk"), N_("interrupt")};
    // TRANSLATORS: a kind of USB transfer the program does not know.
    return type < 4 ? _(names[type]) : _("unknown");
}

// One phone: its line, then its configuration, interfaces, settings and pipes.
void printPhone(const qd::usb::PhoneReport &p, const std::string &access)
{
    const unsigned vendor = p.vendorId, product = p.productId, bus = p.bus, address = p.address;
    std::string line =
        p.port.empty()
            // TRANSLATORS: %1$04x:%2$04x is the phone's USB id, then its bus and address; %5$s whether this user may
            // open it.
            ? format(_("phone %04x:%04x on bus %03u, address %03u: %s"), vendor, product, bus, address, access.c_str())
            // TRANSLATORS: as above, with the phone's USB port (e.g. 1-4.2) as %5$s and whether it opens as %6$s.
            : format(_("phone %04x:%04x on bus %03u, address %03u, port %s: %s"), vendor, product, bus, address,
                     p.port.c_str(), access.c_str());
    std::printf("%s\n", line.c_str());
    if (p.configurationValue) std::printf("  %s\n", format(_("configuration %u"), p.configurationValue).c_str());
    for (const qd::usb::InterfaceReport &in : p.interfaces) {
        std::printf("  %s\n", format(_("interface %u"), in.interfaceNumber).c_str());
        for (const qd::usb::AltSettingReport &s : in.settings) {
            // TRANSLATORS: an interface's alternate setting, by its number; the pipes it has follow on lines of
            // their own.
            std::printf("    %s\n", (s.pipes.empty() ? format(_("setting %u: no pipes"), s.alternateSetting)
                                                     : format(_("setting %u:"), s.alternateSetting))
                                        .c_str());
            for (const qd::usb::PipeReport &pipe : s.pipes) {
                const qd::usb::EndpointInfo &e = pipe.endpoint;
                // TRANSLATORS: %1$u is the pipe's number, %2$s the kind of transfer ("bulk"), %3$s its direction (IN
                // or OUT, as USB names them), %4$02x the endpoint's address, then its largest packet in bytes and its
                // polling interval.
                std::printf("      %s\n", format(_("pipe %u: %s %s, endpoint 0x%02x, max packet %u, interval %u"),
                                                 pipe.pipeRef, transferName(e.transferType),
                                                 e.direction() ? "IN" : "OUT", e.address, e.maxPacketSize, e.interval)
                                              .c_str());
            }
        }
    }
}

}  // namespace

int commandPhones(Run &run)
{
    const Options &o = run.options;
    // TRANSLATORS: %s is a command, "phones".
    if (o.args.size() != 1) return usageError(format(_("%s takes no arguments"), "phones"));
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
        // TRANSLATORS: %s is why, a USB status in words and its code, e.g. "not found (e00002f0)".
        say(format(_("cannot list the USB devices: %s"), statusText(status).c_str()));
        return kExitSystem;
    }
    if (phones.empty()) {
        // TRANSLATORS: %s is the phone's USB id, e.g. 0681:0022.
        say(format(_("no phone attached (looked for USB %s)"), QD_PHONE_ID_TEXT));
        return kExitNoPhone;
    }
    int openable = 0, denied = 0;
    for (const qd::usb::PhoneReport &p : phones) {
        if (p.openStatus == 0) {
            ++openable;
            printPhone(p, _("this user may open it"));
        } else if (p.openStatus == static_cast<qd::usb::Status>(kIOReturnNotPermitted)) {
            ++denied;
            // TRANSLATORS: %s is a USB status in words and its code, e.g. "permission denied (e00002e2)".
            printPhone(p, format(_("this user may not open it: %s"), statusText(p.openStatus).c_str()));
        } else {
            printPhone(p, format(_("it cannot be opened: %s"), statusText(p.openStatus).c_str()));
        }
    }
    if (openable > 0) return kExitDialled;
    if (denied > 0) {
        udevAdvice();
        say(_("permission denied: this user may not open the phone"));
        return kExitDenied;
    }
    say(_("no attached phone can be opened"));
    return kExitDialFailed;
}

}  // namespace qd::host
