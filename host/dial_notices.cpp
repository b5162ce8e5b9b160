/*
 * Turns a dial request and its progress or outcome into notices of a title, a body and an urgency;
 * showing them is left to the caller. Bodies are built from optional parts, and joined() drops the
 * empty ones so that no blank line appears. A title that already names the person or number goes
 * with about(), which doesn't repeat it; a title that names no one goes with subject(), which
 * does. Nothing is kept between calls.
 */
#include "dial_notices.h"

namespace qd::host {
namespace {

// "Erika Mustermann" or the number itself.
std::string who(const DialRequest &r) { return r.contactName.empty() ? r.number : r.contactName; }

// The number as stored, under a contact's name, and the notes.
std::string about(const DialRequest &r)
{
    // With the contact Erika Mustermann this gives "+49 30 1234 (work)"; without a name it stays
    // empty, because who() has then put the number in the summary.
    std::string text = r.contactName.empty() ? "" : r.number + (r.label.empty() ? "" : " (" + r.label + ")");
    for (const std::string &note : r.notes)
        text += (text.empty() ? "" : "\n") + note;
    return text;
}

// For a notice whose summary names no one: whose number, and the notes.
std::string subject(const DialRequest &r)
{
    // Starts with text in either case, so the notes below can put a line break before each note
    // without a test.
    std::string text = r.contactName.empty() ? r.number : r.contactName + ", " + r.number;
    for (const std::string &note : r.notes)
        text += "\n" + note;
    return text;
}

std::string joined(const std::string &a, const std::string &b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\n" + b;
}

// A closing line as a sentence: "dial failed: the phone ..." -> "Dial failed: the phone ...".
std::string sentence(std::string line)
{
    // Only ASCII a to z is raised, so a line that opens with a digit, a quote or a UTF-8 letter
    // keeps its first byte.
    if (!line.empty() && line[0] >= 'a' && line[0] <= 'z') line[0] = static_cast<char>(line[0] - 'a' + 'A');
    if (!line.empty() && line.back() != '.') line += '.';
    return line;
}

}  // namespace

Notice waitingNotice(const DialRequest &r, int waitSeconds)
{
    return {"Waiting for another dial",
            joined(about(r), "Another dial is still going on; " + who(r) + " is dialled when it ends (at most " +
                                 std::to_string(waitSeconds) + " s)."),
            Urgency::Normal};
}

Notice startingNotice(const DialRequest &r, const std::string &dialString, const std::string &extra)
{
    return {"Dialling " + who(r), joined(joined(about(r), "The phone dials " + dialString + "."), extra),
            Urgency::Normal};
}

Notice outcomeNotice(Outcome outcome, const DialRequest &r, const std::string &line, const std::string &extra)
{
    // Computed for every outcome, though Dialled uses about() instead, as its title carries the
    // name.
    const std::string head = subject(r);
    switch (outcome) {
    case Outcome::Dialled:
        // The closing line begins with its verb, so "dialled 0301234" becomes "The phone dialled
        // 0301234." A closing line worded otherwise would break this sentence.
        return {"Dialled " + who(r), joined(joined(about(r), sentence("the phone " + line)), extra), Urgency::Normal};
    case Outcome::NoPhone:
        return {"No phone attached",
                joined(head, "Plug in the USB desk phone and click the number again; 'quilldial phones' lists the "
                             "phones this computer sees."),
                Urgency::Critical};
    case Outcome::PermissionDenied:
        return {"Permission denied on the phone",
                joined(head, "This user may not open the phone. Install the udev rule 70-quilldial.rules that comes "
                             "with Quilldial, then re-plug the phone or log in again."),
                Urgency::Critical};
    case Outcome::Busy:
        return {"Phone in use",
                joined(head, "The phone is in use by another program; close it and click the number again."),
                Urgency::Critical};
    case Outcome::ListingFailed: return {"Cannot use USB", joined(head, sentence(line)), Urgency::Critical};
    case Outcome::Interrupted: return {"Dial interrupted", joined(head, sentence(line)), Urgency::Normal};
    // Leaves the switch for the shared return below. With no default label, a compiler can warn
    // when a new outcome has no case here.
    case Outcome::Failed: break;
    }
    return {"Dial failed", joined(head, sentence(line)), Urgency::Critical};
}

Notice refusedNotice(const DialRequest &r, const std::string &why)
{
    return {"Number refused", joined(subject(r), sentence(why)), Urgency::Critical};
}

Notice lockTimeoutNotice(const DialRequest &r, int waitSeconds)
{
    return {"Not dialled",
            joined(subject(r), "Another dial was still going on after " + std::to_string(waitSeconds) + " s; " +
                                   who(r) + " was not dialled. Click the number again when it has ended."),
            Urgency::Critical};
}

// Takes no request, so it also serves errors met before a number is known.
Notice errorNotice(const std::string &why) { return {"Quilldial cannot dial", sentence(why), Urgency::Critical}; }

}  // namespace qd::host
