#include "desktop/dial_notices.h"

#include "common/output.h"
#include "dial/terminal_report.h"

#include <initializer_list>

namespace qd::host {
namespace {

// "Erika Mustermann" or the number itself.
std::string who(const DialRequest &r) { return r.contactName.empty() ? r.number : r.contactName; }

// The lines given, each on its own, the empty ones left out.
std::string joined(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string &line : lines)
        if (!line.empty()) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// A line as a sentence: "dial failed: the phone ..." -> "Dial failed: the phone ...".
std::string sentence(std::string line)
{
    if (line.empty()) return line;
    if (line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
    if (line.back() != '.') line += '.';
    return line;
}

// The number as stored, under a contact's name.
std::string about(const DialRequest &r)
{
    return r.contactName.empty() ? "" : r.number + (r.label.empty() ? "" : " (" + r.label + ")");
}

// For a notice whose summary names no one: whose number.
std::string subject(const DialRequest &r) { return r.contactName.empty() ? r.number : r.contactName + ", " + r.number; }

// What was left out of the number, a sentence each, after what happened.
std::string notes(const DialRequest &r)
{
    std::string text;
    for (const std::string &note : r.notes) {
        if (note.empty()) continue;
        if (!text.empty()) text += '\n';
        text += sentence(note);
    }
    return text;
}

}  // namespace

Notice waitingNotice(const DialRequest &r, int waitSeconds)
{
    return {"Waiting for another dial",
            joined({about(r),
                    "Another dial is still going on; " + who(r) + " is dialled when it ends (at most " +
                        std::to_string(waitSeconds) + " s).",
                    notes(r)}),
            Urgency::Normal};
}

Notice startingNotice(const DialRequest &r, const std::string &dialString, const std::string &extra)
{
    return {"Dialling " + who(r), joined({about(r), "The phone dials " + dialString + ".", notes(r), sentence(extra)}),
            Urgency::Normal};
}

Notice outcomeNotice(Outcome outcome, const DialRequest &r, const std::string &line, const std::string &extra)
{
    const std::string head = subject(r);
    switch (outcome) {
    case Outcome::Dialled:
        return {"Dialled " + who(r), joined({about(r), sentence("the phone " + line), notes(r), sentence(extra)}),
                Urgency::Normal};
    case Outcome::NoPhone:
        return {"No phone attached",
                joined({head,
                        "Plug in the USB desk phone and click the number again; 'quilldial phones' lists the "
                        "phones this computer sees.",
                        notes(r)}),
                Urgency::Critical};
    case Outcome::PermissionDenied:
        return {"Permission denied on the phone",
                joined({head,
                        "This user may not open the phone. Install the udev rule 70-quilldial.rules that comes "
                        "with Quilldial, then re-plug the phone or log in again.",
                        notes(r)}),
                Urgency::Critical};
    case Outcome::Busy:
        return {"Phone in use",
                joined(
                    {head, "The phone is in use by another program; close it and click the number again.", notes(r)}),
                Urgency::Critical};
    case Outcome::ListingFailed: return {"Cannot use USB", joined({head, sentence(line), notes(r)}), Urgency::Critical};
    case Outcome::Interrupted: return {"Dial interrupted", joined({head, sentence(line), notes(r)}), Urgency::Normal};
    case Outcome::Failed: break;
    }
    // The summary says "Dial failed" already.
    const std::string said = "dial failed: ";
    std::string why = line.rfind(said, 0) == 0 ? line.substr(said.size()) : line;
    return {"Dial failed", joined({head, sentence(why), notes(r)}), Urgency::Critical};
}

Notice refusedNotice(const DialRequest &r, const std::string &why)
{
    return {"Number refused", joined({subject(r), sentence(why), notes(r)}), Urgency::Critical};
}

Notice lockTimeoutNotice(const DialRequest &r, int waitSeconds)
{
    return {"Not dialled",
            joined({subject(r),
                    "Another dial was still going on after " + std::to_string(waitSeconds) + " s; " + who(r) +
                        " was not dialled. Click the number again when it has ended.",
                    notes(r)}),
            Urgency::Critical};
}

Notice errorNotice(const std::string &why) { return {"Quilldial cannot dial", sentence(why), Urgency::Critical}; }

void DesktopReport::show(const Notice &n)
{
    notifier_.show(n);
    shown_ = true;
    std::string why = notifier_.silentBecause();
    if (!why.empty() && !silenceTold_) {
        silenceTold_ = true;
        say("no desktop notification: " + why);
    }
}

void DesktopReport::refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    show(refusedNotice(request, refusalText(request, plan, refusal)));
}

void DesktopReport::waiting(const DialRequest &request, int seconds) { show(waitingNotice(request, seconds)); }

void DesktopReport::lockTimedOut(const DialRequest &request, int seconds) { show(lockTimeoutNotice(request, seconds)); }

void DesktopReport::starting(const DialRequest &request, const DialPlan &plan)
{
    // Whose rules made the dial string: the defaults, or the locale's country.
    const std::string defaults = defaultsNote(plan.country);
    show(startingNotice(request, plan.dialString, defaults.empty() ? countryHint(plan.country) : defaults));
}

void DesktopReport::cannotDial(const DialRequest &, const std::string &why) { show(errorNotice(why)); }

void DesktopReport::concluded(const DialRequest &request, const DialPlan &plan, const DialConclusion &c)
{
    const Outcome outcome = c.usb.outcome;
    const std::string line = closingLine(c, plan);
    if (c.stopped != DialConclusion::NotStopped) {
        show(outcomeNotice(outcome, request, line, ""));
        return;
    }
    show(outcomeNotice(outcome, request, line,
                       outcome == Outcome::Dialled ? countryHint(plan.country) : defaultsNote(plan.country)));
}

}  // namespace qd::host
