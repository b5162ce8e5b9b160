#include "dial/terminal_report.h"

#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/contact_choice.h"
#include "dial/interrupt.h"
#include "phone_text.h"

#include "atdial/protocol.h"

#include <cstdio>

namespace qd::host {
namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i == 0)
            out = names[i];
        else if (i + 1 == names.size())
            // TRANSLATORS: the last two of a list of phones (by USB port), e.g. "1-2, 1-3 and 3-7".
            out = format(_("%s and %s"), out.c_str(), names[i].c_str());
        else
            out += ", " + names[i];
    }
    return out;
}

std::string quoted(const std::vector<std::uint8_t> &bytes) { return qd::usb::quoteBytes(bytes); }

// The line of a step; empty for a step not shown.
std::string stepLine(const UsbStep &s, bool trace)
{
    const qd::usb::TranscriptEntry &e = s.entry;
    switch (s.kind) {
    case UsbStep::PhoneFound: {
        const unsigned vendor = e.vendorId, product = e.productId, bus = e.bus, address = e.address;
        if (e.port.empty())
            // TRANSLATORS: %1$04x:%2$04x is the phone's USB id, then its bus and address.
            return format(_("found phone %04x:%04x on bus %03u, address %03u"), vendor, product, bus, address);
        // TRANSLATORS: %1$04x:%2$04x is the phone's USB id, then its bus, its address and its USB port (e.g. 1-4.2).
        return format(_("found phone %04x:%04x on bus %03u, address %03u, port %s"), vendor, product, bus, address,
                      e.port.c_str());
    }
    // TRANSLATORS: %s is a USB status in words and its code, e.g. "permission denied (e00002e2)".
    case UsbStep::OpenFailed: return format(_("cannot open the phone: %s"), statusText(e.status).c_str());
    case UsbStep::ClaimFailed:
        // TRANSLATORS: %1$u is the interface's number, %2$s a USB status in words and its code.
        return format(_("cannot claim interface %u of the phone: %s"), static_cast<unsigned>(e.interfaceNumber),
                      statusText(e.status).c_str());
    // TRANSLATORS: %s is the command sent to the phone, as bytes in quotes (e.g. "ATZ\n"; not translated).
    case UsbStep::Sent: return trace ? "" : format(_("sent %s"), quoted(e.data).c_str());
    case UsbStep::SendFailed:
        // TRANSLATORS: %1$s is the command sent to the phone, as bytes in quotes; %2$s a USB status in words and its
        // code.
        return format(_("sending %s failed: %s"), quoted(s.command).c_str(), statusText(e.status).c_str());
    case UsbStep::WaitFailed:
        // TRANSLATORS: %1$s is the command sent to the phone, as bytes in quotes; %2$s a USB status in words and its
        // code.
        return format(_("waiting for the reply to %s failed: %s"), quoted(s.command).c_str(),
                      statusText(e.status).c_str());
    case UsbStep::FetchFailed:
        // TRANSLATORS: %1$s is the command sent to the phone, as bytes in quotes; %2$s a USB status in words and its
        // code.
        return format(_("fetching the reply to %s failed: %s"), quoted(s.command).c_str(),
                      statusText(e.status).c_str());
    // TRANSLATORS: %s is the phone's reply, as bytes in quotes (e.g. "OK\r\n"; not translated).
    case UsbStep::Replied: return trace ? "" : format(_("reply %s"), quoted(e.data).c_str());
    case UsbStep::SetUpAnswered:
        // TRANSLATORS: %1$s is the phone's reply in quotes (e.g. "ERROR"), %2$s the command it answered (e.g. ATZ).
        return format(_("warning: the phone answered %s to %s"), replyText(e.data).c_str(),
                      commandText(s.command).c_str());
    }
    return "";
}

}  // namespace

std::string describe(const DialRequest &r)
{
    return "\"" + r.shown() + "\"" + (r.label.empty() ? "" : " (" + labelText(r.label) + ")");
}

std::string refusalText(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    switch (refusal.why) {
    case Refusal::NotEnabled:
        // TRANSLATORS: %1$s is the action's title (the plug-in's), %2$s the number in quotes and its label, e.g.
        // "+49 30 1234" (work).
        return format(_("the action \"%s\" is not enabled on %s"), terminalText(plan.title).c_str(),
                      describe(request).c_str());
    case Refusal::NothingToDial: return _("nothing to dial");
    case Refusal::ByPlugIn: break;
    }
    std::string line = terminalText(refusal.plugInLine);
    return line.empty() ? std::string(_("the plug-in refused it")) : line;
}

std::string failureText(const ExchangeFailure &f)
{
    // The command as bytes in quotes; the status in words and its code.
    const std::string command = quoted(f.command), status = statusText(f.status);
    switch (f.stage) {
    case ExchangeFailure::NoReady:
        // TRANSLATORS: follows "dial " or "another attempt "; %s is the command sent to the phone, as bytes in quotes.
        return format(_("failed at %s: the phone gave no ready notification"), command.c_str());
    // TRANSLATORS: follows "dial " or "another attempt "; %1$s is the command sent to the phone, as bytes in quotes;
    // %2$s a USB status in words and its code.
    case ExchangeFailure::Send: return format(_("failed at %s: %s"), command.c_str(), status.c_str());
    case ExchangeFailure::Wait:
        // TRANSLATORS: as "failed at %s: %s", while the program waited for the phone's reply.
        return format(_("failed at %s: waiting for its reply: %s"), command.c_str(), status.c_str());
    case ExchangeFailure::Fetch:
        // TRANSLATORS: as "failed at %s: %s", while the program fetched the phone's reply.
        return format(_("failed at %s: fetching its reply: %s"), command.c_str(), status.c_str());
    case ExchangeFailure::Answer: break;
    }
    // TRANSLATORS: follows "dial " or "another attempt "; %1$s is the phone's reply in quotes (e.g. "ERROR"), %2$s the
    // command it answered (e.g. ATD0301234).
    return format(_("failed: the phone answered %s to %s"), replyText(f.reply).c_str(), commandText(f.command).c_str());
}

std::string closingLine(const DialResult &r)
{
    const std::string first = r.firstFailure ? failureText(*r.firstFailure) : "";
    switch (r.outcome) {
    case Outcome::Interrupted:
        if (r.dialSent)
            // TRANSLATORS: %1$s is a signal (SIGINT, SIGTERM, SIGHUP or "a signal"), %2$s the dial command as sent
            // (e.g. ATD0301234).
            return format(_("interrupted by %s after the dial command %s had gone out: the phone may be dialling"),
                          signalName(r.signal), (QD_DIAL_COMMAND_PREFIX + r.dialString).c_str());
        // TRANSLATORS: %s is a signal (SIGINT, SIGTERM, SIGHUP or "a signal").
        return format(_("interrupted by %s before the dial command was sent: nothing was dialled"),
                      signalName(r.signal));
    case Outcome::Dialled: {
        // TRANSLATORS: %s is what the phone dialled, e.g. 0301234.
        std::string line = format(_("dialled %s"), r.dialString.c_str());
        if (r.phones > 1)
            line =
                // TRANSLATORS: %1$s is what the phones dialled, %2$s the phones that dialled, by USB port ("1-2 and
                // 3-7").
                format(ngettext("dialled %s on the phone at %s", "dialled %s on the phones at %s", r.dialledOn.size()),
                       r.dialString.c_str(), listed(r.dialledOn).c_str());
        if (r.dialled > static_cast<int>(r.dialledOn.size()))
            line =
                // TRANSLATORS: %1$s is the line so far ("dialled 0301234 on the phone at 1-2"), %2$d how many times the
                // dial command was answered "OK".
                format(ngettext("%s (%d times: once for each phone interface)",
                                "%s (%d times: once for each phone interface)", static_cast<unsigned long>(r.dialled)),
                       line.c_str(), r.dialled);
        // TRANSLATORS: %1$s is the line so far ("dialled 0301234 ..."), %2$s how another attempt failed (e.g.
        // 'failed at "ATZ\n": the phone gave no ready notification').
        if (r.failures > 0) line = format(_("%s; another attempt %s"), line.c_str(), first.c_str());
        return line;
    }
    // TRANSLATORS: %s is the phone's USB id, e.g. 0681:0022.
    case Outcome::NoPhone: return format(_("no phone attached (looked for USB %s)"), QD_PHONE_ID_TEXT);
    case Outcome::PermissionDenied: return _("permission denied: this user may not open the phone");
    case Outcome::Busy: return _("dial failed: the phone is in use by another program");
    // TRANSLATORS: %s is why, a USB status in words and its code, e.g. "not found (e00002f0)".
    case Outcome::ListingFailed: return format(_("cannot list the USB devices: %s"), statusText(r.listing).c_str());
    case Outcome::Failed: break;
    }
    // TRANSLATORS: %s is how the dial failed, e.g. 'failed at "ATZ\n": the phone gave no ready notification'.
    if (!first.empty()) return format(_("dial %s"), first.c_str());
    if (r.openFailure != 0)
        // TRANSLATORS: %s is a USB status in words and its code.
        return format(_("dial failed: the phone could not be opened: %s"), statusText(r.openFailure).c_str());
    if (r.denied > 0) return _("dial failed: permission denied on one phone, the others sent no command");
    if (r.busy > 0) return _("dial failed: one phone is in use by another program, the others sent no command");
    return _("dial failed: no command was sent (no interface of the phone passed the plug-in's set-up; see its lines)");
}

std::string closingLine(const DialConclusion &c, const DialPlan &plan)
{
    std::string line = closingLine(c.usb);
    if (c.stopped == DialConclusion::WhileWaiting)
        // TRANSLATORS: %s is the closing line of a dial stopped by a signal, e.g. "interrupted by SIGINT before ...".
        return format(_("%s (while waiting for another dial)"), line.c_str());
    if (c.stopped != DialConclusion::NotStopped) return line;
    if (!c.chosenPort.empty() && c.usb.outcome == Outcome::NoPhone) {
        std::string others;
        for (const std::string &port : c.attached)
            others += (others.empty() ? "" : ", ") + port;
        line =
            others.empty()
                // TRANSLATORS: %s is the USB port chosen (e.g. 1-4.2) or bus:address.
                ? format(_("no phone at USB port %s (no other phone is attached)"), c.chosenPort.c_str())
                // TRANSLATORS: %1$s is the USB port chosen (e.g. 1-4.2), %2$s the ports of the phones attached.
                : format(_("no phone at USB port %s (phones attached at: %s)"), c.chosenPort.c_str(), others.c_str());
    }
    const std::string defaults = defaultsNote(plan.country);
    if (!defaults.empty() && c.usb.outcome == Outcome::Dialled) line += " (" + defaults + ")";
    return line;
}

void udevAdvice()
{
    say(_("to let the logged-in user open the phone, install the udev rule that comes with Quilldial:"));
    // TRANSLATORS: %1$s is a folder, /usr; %2$s the rule's file in an install.
    say("  " + format(_("an install under %s has it as %s; otherwise write it:"), "/usr",
                      "/usr/lib/udev/rules.d/70-quilldial.rules"));
    say("  echo '" QD_PHONE_UDEV_RULE "' \\");
    say("    | sudo tee /etc/udev/rules.d/70-quilldial.rules");
    say("  " +
        // TRANSLATORS: %s is the commands that load the rule.
        format(_("then: %s, and replug the phone"), "sudo udevadm control --reload-rules && sudo udevadm trigger"));
}

void TerminalReport::begun(const DialRequest &request)
{
    for (const std::string &note : request.notes)
        say(terminalText(note));
}

void TerminalReport::refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    if (refusal.why == Refusal::ByPlugIn)
        say(_("number refused by the plug-in"));
    else
        // TRANSLATORS: %s is why, e.g. "nothing to dial".
        say(format(_("number refused: %s"), refusalText(request, plan, refusal).c_str()));
}

void TerminalReport::chosen(const DialRequest &request, const DialPlan &plan)
{
    // TRANSLATORS: %1$s is the action's title (the plug-in's, e.g. "Dial with Quilldial"), %2$s the number in quotes
    // and its label, e.g. "+49 30 1234" (work).
    say(format(_("choosing \"%s\" on %s"), terminalText(plan.title).c_str(), describe(request).c_str()));
}

void TerminalReport::learned(const DialRequest &, const DialPlan &plan)
{
    for (const std::string &note : plan.notes)
        say(note);
}

void TerminalReport::wouldDial(const DialRequest &, const DialPlan &plan)
{
    say(countryLine(plan.country, plan.rules));
    // TRANSLATORS: %s is what the phone would dial, e.g. 0301234.
    say(format(_("dry run: the plug-in would dial %s; nothing was dialled"), plan.dialString.c_str()));
}

void TerminalReport::lockUnavailable(const DialRequest &, const std::string &why)
{
    // TRANSLATORS: %s is why the dial lock cannot be had ("cannot open the dial lock ...: ...").
    say(format(_("warning: %s: dialling without it"), why.c_str()));
}

void TerminalReport::waiting(const DialRequest &, int seconds)
{
    // TRANSLATORS: %d is a number of seconds.
    say(format(ngettext("another dial is still going on; waiting for it to end (at most %d s)",
                        "another dial is still going on; waiting for it to end (at most %d s)",
                        static_cast<unsigned long>(seconds)),
               seconds));
}

void TerminalReport::lockTimedOut(const DialRequest &, int seconds)
{
    // TRANSLATORS: %d is a number of seconds.
    say(format(ngettext("not dialled: another dial was still going on after %d s",
                        "not dialled: another dial was still going on after %d s", static_cast<unsigned long>(seconds)),
               seconds));
}

void TerminalReport::cannotDial(const DialRequest &, const std::string &why) { say(why); }

void TerminalReport::named(const DialRequest &request)
{
    // TRANSLATORS: %s is the name of the contact whose number is dialled, found in the desktop's address books.
    say(format(_("contact %s (desktop address book)"), terminalText(request.contactName).c_str()));
}

void TerminalReport::usb(const qd::usb::TranscriptEntry &entry, const std::vector<UsbStep> &steps)
{
    if (trace_) say(qd::usb::formatEntry(entry), false);
    for (const UsbStep &step : steps) {
        std::string line = stepLine(step, trace_);
        if (!line.empty()) say(line);
        // The plug-in's own line about it is left open.
        if (step.kind == UsbStep::SendFailed || step.kind == UsbStep::FetchFailed) plugInLineLeftOpen();
    }
}

void TerminalReport::concluded(const DialRequest &, const DialPlan &plan, const DialConclusion &c)
{
    if (c.stopped == DialConclusion::NotStopped) {
        if (c.objectsLeft) say(_("warning: the plug-in left USB objects held (handles, objects, opens or ports)"));
        if (c.usb.outcome == Outcome::PermissionDenied) udevAdvice();
    }
    say(closingLine(c, plan));
}

}  // namespace qd::host
