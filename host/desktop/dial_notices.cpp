/*
 * Turns the stages and results of a dial into desktop notices: a title, a body of short lines and
 * an urgency. DesktopReport's methods take each event, have a builder such as startingNotice or
 * outcomeNotice make the notice, and pass it to show(), which hands it to the notifier. The
 * builders keep no state; they put a body together from small helpers that return an empty string
 * when they have nothing to say, and joined() drops those. DesktopReport itself remembers the plan
 * between starting() and concluded(), so that a contact name learned in between can still be
 * shown.
 */
#include "desktop/dial_notices.h"

#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/contact_choice.h"
#include "dial/terminal_report.h"

#include "usb/IOUSBServices.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <initializer_list>

namespace qd::host {
namespace {

// "Erika Mustermann" or the number itself.
std::string who(const DialRequest &r) { return r.contactName.empty() ? r.shown() : r.contactName; }

// The lines given, each on its own, the empty ones left out.
std::string joined(std::initializer_list<std::string> lines)
{
    // Callers rely on empty strings vanishing here: {"", "A", "", "B"} gives "A" and "B" on two
    // lines, with no blank line and no line end at either edge.
    std::string text;
    for (const std::string &line : lines)
        if (!line.empty()) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// A line as a sentence: "dial failed: the phone ..." -> "Dial failed: the phone ...".
std::string sentence(std::string line)
{
    // An empty line must stay empty, or joined() would show a lone full stop. The check also keeps
    // line.size() - 1 below from wrapping around.
    if (line.empty()) return line;
    // The first letter a capital, as the language writes it (Turkish i is İ).
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    // Counts a whole code point, not a UTF-16 unit: a letter outside the Basic Multilingual Plane
    // gives 2 here, so its surrogate pair is not split.
    const int32_t firstEnd = text.moveIndex32(0, 1);
    icu::UnicodeString first(text, 0, firstEnd);
    const std::string language = messagesLanguage();
    // ICU gets the locale name without its charset or modifier: "de_DE.UTF-8" becomes "de_DE", and
    // a name with neither is used whole. "C" names no language, so English rules apply.
    first.toUpper(icu::Locale(language == "C" ? "en" : language.substr(0, language.find_first_of(".@")).c_str()));
    // A capital can be longer than its small letter (German ß becomes SS), so the range is
    // replaced rather than one unit overwritten.
    text.replace(0, firstEnd, first);
    line.clear();
    text.toUTF8String(line);
    // A full stop unless the line ends in one of its language's (. 。 ！ ？ ...);
    // after a character of a script written without spaces, the ideographic one.
    std::size_t start = line.size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
    // For é, bytes C3 A9, it starts at A9 and stops at C3; an ASCII ending does not move it.
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80)
        --start;
    const UChar32 last = icu::UnicodeString::fromUTF8(line.substr(start)).char32At(0);
    if (u_hasBinaryProperty(last, UCHAR_S_TERM)) return line;
    line += breaksWithoutSpace(static_cast<char32_t>(last)) ? "\xE3\x80\x82" : ".";
    return line;
}

// The number as stored, under a contact's name.
std::string about(const DialRequest &r)
{
    // Empty without a contact name, because who() then already puts the number in the title. With
    // a name, it gives "0301234", or "0301234 (...)" with the label's text in the brackets.
    return r.contactName.empty() ? "" : r.shown() + (r.label.empty() ? "" : " (" + labelText(r.label) + ")");
}

// For a notice whose summary names no one: whose number.
std::string subject(const DialRequest &r)
{
    return r.contactName.empty() ? r.shown() : r.contactName + ", " + r.shown();
}

// What was left out of the number, a sentence each, after what happened.
std::string notes(const DialRequest &r)
{
    std::string text;
    for (const std::string &note : r.notes) {
        // Skipped before the line end is added, so an empty note leaves no blank line.
        if (note.empty()) continue;
        if (!text.empty()) text += '\n';
        text += sentence(note);
    }
    return text;
}

}  // namespace

Notice waitingNotice(const DialRequest &r, int waitSeconds)
{
    // Both plural forms must take the name first and the seconds second, since one argument list
    // serves both; lockTimeoutNotice has them the other way round.
    return {_("Waiting for another dial"),
            joined({about(r),
                    format(ngettext("Another dial is still going on; %s is dialled when it ends (at most %d second).",
                                    "Another dial is still going on; %s is dialled when it ends (at most %d seconds).",
                                    static_cast<unsigned long>(waitSeconds)),
                           who(r).c_str(), waitSeconds),
                    notes(r)}),
            Urgency::Normal};
}

Notice startingNotice(const DialRequest &r, const std::string &dialString, const std::string &extra)
{
    // The extra text is made a sentence here, so callers pass it as they got it; an empty one adds
    // no line.
    return {format(_("Dialling %s"), who(r).c_str()),
            joined({about(r), format(_("The phone dials %s."), dialString.c_str()), notes(r), sentence(extra)}),
            Urgency::Normal};
}

namespace {

// The phone's reply as people read it: its words, line ends and other
// control characters as spaces, at most 60 characters.
std::string replyWords(const std::vector<std::uint8_t> &reply)
{
    // The reply is raw bytes, so its length goes along with the pointer instead of relying on a
    // terminating NUL.
    return plainText(std::string_view(reinterpret_cast<const char *>(reply.data()), reply.size()), 60);
}

// What a failed request of the dial means for people, and what to do.
std::string requestWords(qd::usb::Status status)
{
    // The cast gives the status the type of the IOKit constants it is compared with. Codes not
    // listed get the general advice at the end.
    switch (static_cast<IOReturn>(status)) {
    case kIOUSBPipeStalled: return _("The phone stopped the dial. Click the number again.");
    case kIOReturnTimeout:
        return _("The phone did not answer. Unplug it, plug it in again and click the number again.");
    case kIOReturnNoDevice:
    case kIOReturnNotResponding:
        return _("The phone was unplugged or stopped working. Plug it in again and click the number again.");
    case kIOReturnAborted: return _("The dial was stopped.");
    default: break;
    }
    return _("The phone could not be reached. Unplug it, plug it in again and click the number again.");
}

// Why the dial failed, in words for people.
std::string failureWords(const DialResult &r)
{
    // The order decides which cause is told when several hold: the first failed exchange with a
    // phone comes before a phone that could not be opened, then one denied, then one busy. The
    // set-up commands are named only when none of these is recorded.
    if (r.firstFailure) {
        const ExchangeFailure &f = *r.firstFailure;
        switch (f.stage) {
        case ExchangeFailure::NoReady:
            return _("The phone did not answer. Unplug it, plug it in again and click the number again.");
        case ExchangeFailure::Send:
        case ExchangeFailure::Wait:
        case ExchangeFailure::Fetch: return requestWords(f.status);
        case ExchangeFailure::Answer: {
            std::string answer = replyWords(f.reply);
            // A reply of which replyWords() leaves nothing gets its own message, so that no empty
            // quotes are shown.
            if (answer.empty()) return _("The phone refused the number without a word.");
            return format(_("The phone refused the number; it answered \"%s\"."), answer.c_str());
        }
        }
    }
    if (r.openFailure != 0)
        return _("The phone could not be opened. Unplug it, plug it in again and click the number again.");
    if (r.denied > 0) return _("This user may not open one of the phones, and the others did not dial.");
    if (r.busy > 0) return _("One of the phones is in use by another program, and the others did not dial.");
    return _("The phone did not take the dial's set-up commands.");
}

// "The phone dialled 0301234." or "2 phones dialled 0301234.", and whether another attempt failed.
std::string dialledWords(const DialResult &r)
{
    const std::size_t phones = r.dialledOn.size();
    // The count is named only from two phones up. The singular form is still needed, as some
    // languages use it for larger numbers too: Russian takes it for 21.
    std::string text = phones > 1 ? format(ngettext("%zu phone dialled %s.", "%zu phones dialled %s.", phones), phones,
                                           r.dialString.c_str())
                                  : format(_("The phone dialled %s."), r.dialString.c_str());
    if (r.failures > 0) text += "\n" + std::string(_("Another phone, or another interface of it, could not dial."));
    return text;
}

std::string noPhoneWords(const DialConclusion &c)
{
    // The chosen port matters only if there is one and the outcome is that no phone was found;
    // otherwise the general advice is given.
    if (c.chosenPort.empty() || c.usb.outcome != Outcome::NoPhone)
        return _("Plug in the USB desk phone and click the number again; 'quilldial phones' lists the phones this "
                 "computer sees.");
    std::string ports;
    for (const std::string &p : c.attached)
        ports += (ports.empty() ? "" : ", ") + p;
    // No attached phones means there is no other port to suggest, so the message offers only the
    // chosen one.
    if (ports.empty())
        return format(_("No phone is at the USB port %s you chose. Plug it in there and click the number again."),
                      terminalText(c.chosenPort).c_str());
    return format(_("No phone is at the USB port %s you chose; phones are attached at %s. Plug it in there, or "
                    "choose another with 'quilldial phone set PORT'."),
                  terminalText(c.chosenPort).c_str(), ports.c_str());
}

std::string interruptedWords(const DialConclusion &c)
{
    // Tested before anything else: once the dial has been sent, the messages below, which say that
    // nothing was dialled, could be untrue.
    if (c.usb.dialSent) return _("The dial was stopped after the phone had been told to dial: it may be dialling.");
    if (c.stopped == DialConclusion::WhileWaiting)
        return _("The dial was stopped while it waited for another dial: nothing was dialled.");
    return _("The dial was stopped before the phone dialled: nothing was dialled.");
}

}  // namespace

Notice outcomeNotice(const DialRequest &r, const DialPlan &plan, const DialConclusion &c)
{
    // Used in the body where the title names no one. The Dialled case has the name or number in
    // its title and so uses about() instead.
    const std::string head = subject(r);
    // Whose rules: said when they may be wrong, or when no country's were found.
    const std::string defaults = sentence(defaultsNote(plan.country));
    switch (c.usb.outcome) {
    case Outcome::Dialled:
        // The hint about the country is shown only when there is no note about defaults, so at
        // most one of the two appears.
        return {format(_("Dialled %s"), who(r).c_str()),
                joined({about(r), dialledWords(c.usb), notes(r),
                        defaults.empty() ? sentence(countryHint(plan.country)) : defaults}),
                Urgency::Normal};
    case Outcome::NoPhone:
        return {_("No phone attached"), joined({head, noPhoneWords(c), notes(r)}), Urgency::Critical};
    case Outcome::PermissionDenied:
        return {_("Permission denied on the phone"),
                joined({head,
                        _("This user may not open the phone. Install the udev rule 70-quilldial.rules that comes "
                          "with Quilldial, then re-plug the phone or log in again."),
                        notes(r)}),
                Urgency::Critical};
    case Outcome::Busy:
        return {_("Phone in use"),
                joined({head, _("The phone is in use by another program; close it and click the number again."),
                        notes(r)}),
                Urgency::Critical};
    case Outcome::ListingFailed:
        return {_("Cannot use USB"),
                joined({head,
                        _("The USB devices could not be listed. Click the number again; if it fails again, "
                          "'quilldial phones' says why."),
                        notes(r)}),
                Urgency::Critical};
    case Outcome::Interrupted:
        return {_("Dial interrupted"), joined({head, interruptedWords(c), notes(r)}), Urgency::Normal};
    // Leaves the switch for the return below, which also serves any value without a case of its
    // own. The note on defaults is added there, since wrong rules may be why the dial failed.
    case Outcome::Failed: break;
    }
    return {_("Dial failed"), joined({head, failureWords(c.usb), notes(r), defaults}), Urgency::Critical};
}

Notice refusedNotice(const DialRequest &r, const std::string &why)
{
    // The reason comes as a plain phrase and is made a sentence here; refused() gets it from
    // refusalText().
    return {_("Number refused"), joined({subject(r), sentence(why), notes(r)}), Urgency::Critical};
}

Notice lockTimeoutNotice(const DialRequest &r, int waitSeconds)
{
    return {_("Not dialled"),
            joined({subject(r),
                    format(ngettext("Another dial was still going on after %d second; %s was not dialled. Click the "
                                    "number again when it has ended.",
                                    "Another dial was still going on after %d seconds; %s was not dialled. Click "
                                    "the number again when it has ended.",
                                    static_cast<unsigned long>(waitSeconds)),
                           waitSeconds, who(r).c_str()),
                    notes(r)}),
            Urgency::Critical};
}

// Names no number, since it is given only the reason.
Notice errorNotice(const std::string &why) { return {_("Quilldial cannot dial"), sentence(why), Urgency::Critical}; }

void DesktopReport::show(const Notice &n)
{
    notifier_.show(n);
    // Set whether or not the notifier reports a problem, so it means that a notice was handed
    // over, not that anyone saw it.
    shown_ = true;
    // Asked after show(), so that a problem met while showing this very notice is told at once.
    // silenceTold_ limits the message to one for each report object, however many notices follow.
    std::string why = notifier_.problem();
    if (!why.empty() && !silenceTold_) {
        silenceTold_ = true;
        // TRANSLATORS: %s is why, e.g. that there is no session bus or no notification service.
        say(format(_("no desktop notification: %s"), why.c_str()));
    }
}

void DesktopReport::refused(const DialRequest &request, const DialPlan &plan, const Refusal &refusal)
{
    show(refusedNotice(request, refusalText(request, plan, refusal)));
}

void DesktopReport::waiting(const DialRequest &request, int seconds) { show(waitingNotice(request, seconds)); }

void DesktopReport::lockTimedOut(const DialRequest &request, int seconds) { show(lockTimeoutNotice(request, seconds)); }

void DesktopReport::named(const DialRequest &request)
{
    // The "Dialling" notice on show names the contact now.
    if (dialling_) starting(request, *dialling_);
}

void DesktopReport::starting(const DialRequest &request, const DialPlan &plan)
{
    // Kept for named(), which calls this again with a reference to the stored plan itself.
    // Assigning it to itself leaves that reference valid; a reset() first would leave plan
    // dangling for the lines below.
    dialling_ = plan;
    // Whose rules made the dial string: the defaults, or the locale's country.
    const std::string defaults = defaultsNote(plan.country);
    show(startingNotice(request, plan.dialString, defaults.empty() ? countryHint(plan.country) : defaults));
}

// The request is left unused because the error notice does not mention the number.
void DesktopReport::cannotDial(const DialRequest &, const std::string &why) { show(errorNotice(why)); }

void DesktopReport::concluded(const DialRequest &request, const DialPlan &plan, const DialConclusion &c)
{
    // Forgets the plan, so that a name arriving after the end does not bring up a "Dialling"
    // notice once the outcome has been shown.
    dialling_.reset();
    show(outcomeNotice(request, plan, c));
}

}  // namespace qd::host
