#include "dial/terminal_report.h"

#include "common/output.h"
#include "common/text.h"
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
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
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
        char where[64];
        std::snprintf(where, sizeof where, "%04x:%04x on bus %03u, address %03u", e.vendorId, e.productId, e.bus,
                      e.address);
        return std::string("found phone ") + where + (e.port.empty() ? "" : ", port " + e.port);
    }
    case UsbStep::OpenFailed: return "cannot open the phone: " + statusText(e.status);
    case UsbStep::ClaimFailed:
        return "cannot claim interface " + std::to_string(e.interfaceNumber) + " of the phone: " + statusText(e.status);
    case UsbStep::Sent: return trace ? "" : "sent " + quoted(e.data);
    case UsbStep::SendFailed: return "sending " + quoted(s.command) + " failed: " + statusText(e.status);
    case UsbStep::WaitFailed:
        return "waiting for the reply to " + quoted(s.command) + " failed: " + statusText(e.status);
    case UsbStep::FetchFailed: return "fetching the reply to " + quoted(s.command) + " failed: " + statusText(e.status);
    case UsbStep::Replied: return trace ? "" : "reply " + quoted(e.data);
    case UsbStep::SetUpAnswered:
        return "warning: the phone answered " + replyText(e.data) + " to " + commandText(s.command);
    }
    return "";
}

}  // namespace

std::string describe(const DialRequest &r)
{
    return "\"" + r.shown() + "\"" + (r.label.empty() ? "" : " (" + r.label + ")");
}

std::string refusalText(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    switch (refusal.why) {
    case Refusal::NotEnabled:
        return "the action \"" + terminalText(plan.title) + "\" is not enabled on " + describe(request);
    case Refusal::NothingToDial: return "nothing to dial";
    case Refusal::ByPlugIn: break;
    }
    std::string line = terminalText(refusal.plugInLine);
    return line.empty() ? "the plug-in refused it" : line;
}

std::string failureText(const ExchangeFailure &f)
{
    const std::string at = "failed at " + quoted(f.command) + ": ";
    switch (f.stage) {
    case ExchangeFailure::NoReady: return at + "the phone gave no ready notification";
    case ExchangeFailure::Send: return at + statusText(f.status);
    case ExchangeFailure::Wait: return at + "waiting for its reply: " + statusText(f.status);
    case ExchangeFailure::Fetch: return at + "fetching its reply: " + statusText(f.status);
    case ExchangeFailure::Answer: break;
    }
    return "failed: the phone answered " + replyText(f.reply) + " to " + commandText(f.command);
}

std::string closingLine(const DialResult &r)
{
    const std::string first = r.firstFailure ? failureText(*r.firstFailure) : "";
    switch (r.outcome) {
    case Outcome::Interrupted: {
        std::string line = std::string("interrupted by ") + signalName(r.signal);
        if (r.dialSent)
            return line + " after the dial command " QD_DIAL_COMMAND_PREFIX + r.dialString +
                   " had gone out: the phone may be dialling";
        return line + " before the dial command was sent: nothing was dialled";
    }
    case Outcome::Dialled: {
        std::string line = "dialled " + r.dialString;
        if (r.phones > 1)
            line += std::string(" on the phone") + (r.dialledOn.size() > 1 ? "s" : "") + " at " + listed(r.dialledOn);
        if (r.dialled > static_cast<int>(r.dialledOn.size()))
            line += " (" + std::to_string(r.dialled) + " times: once for each phone interface)";
        if (r.failures > 0) line += "; another attempt " + first;
        return line;
    }
    case Outcome::NoPhone: return "no phone attached (looked for USB " QD_PHONE_ID_TEXT ")";
    case Outcome::PermissionDenied: return "permission denied: this user may not open the phone";
    case Outcome::Busy: return "dial failed: the phone is in use by another program";
    case Outcome::ListingFailed: return "cannot list the USB devices: " + statusText(r.listing);
    case Outcome::Failed: break;
    }
    if (!first.empty()) return "dial " + first;
    if (r.openFailure != 0) return "dial failed: the phone could not be opened: " + statusText(r.openFailure);
    if (r.denied > 0) return "dial failed: permission denied on one phone, the others sent no command";
    if (r.busy > 0) return "dial failed: one phone is in use by another program, the others sent no command";
    return "dial failed: no command was sent (no interface of the phone passed the plug-in's set-up; see its lines)";
}

std::string closingLine(const DialConclusion &c, const DialPlan &plan)
{
    std::string line = closingLine(c.usb);
    if (c.stopped == DialConclusion::WhileWaiting) return line + " (while waiting for another dial)";
    if (c.stopped != DialConclusion::NotStopped) return line;
    if (!c.chosenPort.empty() && c.usb.outcome == Outcome::NoPhone) {
        std::string others;
        for (const std::string &port : c.attached)
            others += (others.empty() ? "" : ", ") + port;
        line = "no phone at USB port " + c.chosenPort + " (" +
               (others.empty() ? "no other phone is attached" : "phones attached at: " + others) + ")";
    }
    const std::string defaults = defaultsNote(plan.country);
    if (!defaults.empty() && c.usb.outcome == Outcome::Dialled) line += " (" + defaults + ")";
    return line;
}

void udevAdvice()
{
    say("to let the logged-in user open the phone, install the udev rule that comes with Quilldial:");
    say("  an install under /usr has it as /usr/lib/udev/rules.d/70-quilldial.rules; otherwise write it:");
    say("  echo '" QD_PHONE_UDEV_RULE "' \\");
    say("    | sudo tee /etc/udev/rules.d/70-quilldial.rules");
    say("  then: sudo udevadm control --reload-rules && sudo udevadm trigger, and replug the phone");
}

void TerminalReport::begun(const DialRequest &request)
{
    for (const std::string &note : request.notes)
        say(terminalText(note));
}

void TerminalReport::refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    if (refusal.why == Refusal::ByPlugIn)
        say("number refused by the plug-in");
    else
        say("number refused: " + refusalText(request, plan, refusal));
}

void TerminalReport::chosen(const DialRequest &request, const DialPlan &plan)
{
    say("choosing \"" + terminalText(plan.title) + "\" on " + describe(request));
}

void TerminalReport::learned(const DialRequest &, const DialPlan &plan)
{
    for (const std::string &note : plan.notes)
        say(note);
}

void TerminalReport::wouldDial(const DialRequest &, const DialPlan &plan)
{
    say(countryLine(plan.country, plan.rules));
    say("dry run: the plug-in would dial " + plan.dialString + "; nothing was dialled");
}

void TerminalReport::lockUnavailable(const DialRequest &, const std::string &why)
{
    say("warning: " + why + ": dialling without it");
}

void TerminalReport::waiting(const DialRequest &, int seconds)
{
    say("another dial is still going on; waiting for it to end (at most " + std::to_string(seconds) + " s)");
}

void TerminalReport::lockTimedOut(const DialRequest &, int seconds)
{
    say("not dialled: another dial was still going on after " + std::to_string(seconds) + " s");
}

void TerminalReport::cannotDial(const DialRequest &, const std::string &why) { say(why); }

void TerminalReport::named(const DialRequest &request)
{
    say("contact " + terminalText(request.contactName) + " (desktop address book)");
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
        if (c.objectsLeft) say("warning: the plug-in left USB objects held (handles, objects, opens or ports)");
        if (c.usb.outcome == Outcome::PermissionDenied) udevAdvice();
    }
    say(closingLine(c, plan));
}

}  // namespace qd::host
