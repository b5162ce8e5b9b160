/*
 * Turns a vCard file into either one number to dial or a printed list of what dialling each number
 * would do. chooseNumber() narrows down from file to contact to phone entry; a step that fails is
 * explained through say() and ends in BadInput. listContacts() asks the plug-in about the entries
 * and writes to standard output. Both take the default number from defaultPhone(), and both show
 * positions counted from 1 while the code's indexes start at 0. Contact names and numbers go
 * through terminalText() before they are shown.
 */
#include "contact_commands.h"

#include "dial_report.h"
#include "text.h"
#include "vcard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

namespace qd::host {

namespace {

std::string where(const ContactRecord &c, const std::string &file)
{
    return c.book.empty() ? file + ":" + std::to_string(c.line) : c.book;
}

// count is the full total and list may hold only the first of them: 3 listed out of 10 ends with
// "and 7 more".
void listCandidates(const std::vector<ContactRecord> &list, std::size_t count, const std::string &file)
{
    for (const ContactRecord &c : list) say("  " + terminalText(c.name) + " (" + where(c, file) + ")");
    if (count > list.size()) say("  and " + std::to_string(count - list.size()) + " more");
}

// The star marks the number taken when no position is given; a negative default leaves every line
// without one. Positions 1 to 9 get an extra space to line up with two-digit ones.
void listNumbers(const ContactRecord &c)
{
    int chosen = defaultPhone(c);
    for (std::size_t i = 0; i < c.phones.size(); ++i) {
        const PhoneEntry &p = c.phones[i];
        say(std::string(" ") + (int(i) == chosen ? "*" : " ") + (i < 9 ? " " : "") + std::to_string(i + 1) + "  " +
            p.label + "  " + terminalText(p.number) + (p.problem.empty() ? "" : "  (cannot be dialled: " + p.problem + ")"));
    }
}

}  // namespace

// *chosen is written only on the way to Done; after BadInput it is as the caller left it. A null
// position means the contact's default number.
ContactsStatus chooseNumber(const std::string &file, const std::string &name, const std::string *position,
                            ChosenNumber *chosen)
{
    std::vector<ContactRecord> contacts;
    std::string error;
    if (!readVCardFile(file, &contacts, &error)) {
        say(error);
        return ContactsStatus::BadInput;
    }
    // Every contact is offered before the count is looked at, since a later one can make the name
    // ambiguous.
    ContactMatcher matcher(name);
    for (const ContactRecord &c : contacts) matcher.offer(c);
    if (matcher.count() != 1) {
        if (matcher.count() == 0) {
            say("no contact in " + file + " matches \"" + terminalText(name) + "\"; the contacts are:");
            std::vector<ContactRecord> first(contacts.begin(),
                                             contacts.begin() + long(std::min(contacts.size(), ContactMatcher::kKept)));
            // The total passed is that of all contacts, so the closing "more" line counts those
            // left out of first.
            listCandidates(first, contacts.size(), file);
        } else {
            say("\"" + terminalText(name) + "\" is ambiguous: it matches " + std::to_string(matcher.count()) +
                " contacts:");
            listCandidates(matcher.matches(), matcher.count(), file);
        }
        return ContactsStatus::BadInput;
    }
    const ContactRecord &contact = matcher.matches()[0];
    const std::string shownName = terminalText(contact.name);
    if (contact.phones.empty()) {
        say(shownName + " has no phone numbers");
        return ContactsStatus::BadInput;
    }
    long n;
    if (position) {
        // The result is an index from 0, negative when the text names none of the contact's
        // numbers.
        n = phonePosition(*position, contact.phones.size());
        if (n < 0) {
            say("number " + terminalText(*position) + " is not one of " + shownName + "'s phone numbers:");
            listNumbers(contact);
            return ContactsStatus::BadInput;
        }
    } else {
        n = defaultPhone(contact);
        if (n < 0) {
            say(shownName + " has no voice number to dial without N; give the number N:");
            listNumbers(contact);
            return ContactsStatus::BadInput;
        }
    }
    const PhoneEntry &phone = contact.phones[std::size_t(n)];
    // Applies to a number asked for by position as well as to the default.
    if (!phone.problem.empty()) {
        say("number " + std::to_string(n + 1) + " of " + shownName + " cannot be dialled: " + phone.problem);
        return ContactsStatus::BadInput;
    }
    // The name is passed on as read, not as the escaped shownName.
    chosen->contact = contact.name;
    chosen->phone = phone;
    chosen->position = std::size_t(n);
    return ContactsStatus::Done;
}

ContactsStatus listContacts(const std::string &file, const PlugIn &plugIn)
{
    std::vector<ContactRecord> contacts;
    std::string error;
    if (!readVCardFile(file, &contacts, &error)) {
        say(error);
        return ContactsStatus::BadInput;
    }
    for (const ContactRecord &c : contacts) {
        std::printf("%s\n", terminalText(c.name).c_str());
        if (c.phones.empty()) std::printf("     (no phone numbers)\n");
        // values, shown and c.phones share one index; the second loop relies on that order when it
        // asks record for identifier(i).
        std::vector<Contact::Value> values;
        std::vector<std::string> shown;
        // The widest number must be known before the first row is printed, hence two passes over
        // the phones.
        size_t numberWidth = 0;
        for (const PhoneEntry &p : c.phones) {
            values.push_back({p.number, p.label});
            shown.push_back(terminalText(p.number));
            numberWidth = std::max(numberWidth, textWidth(shown.back()));
        }
        int chosen = defaultPhone(c);
        Contact record(values);
        for (size_t i = 0; i < c.phones.size(); ++i) {
            const PhoneEntry &p = c.phones[i];
            CFStringRef id = record.identifier(i);
            std::string title = plugIn.title(record.person(), id);
            std::string dials;
            // The first obstacle decides the text: an entry with a problem is not put to
            // enabled(), and the dry run is made only for an enabled one.
            if (!p.problem.empty()) {
                dials = "cannot be dialled: " + p.problem;
            } else if (!plugIn.enabled(record.person(), id)) {
                dials = "(not enabled)";
            } else {
                DryRun run = selectOnEmptyBus(plugIn, record.person(), id, true);
                dials = !run.dialled ? "refused by the plug-in"
                        : run.dialString.empty() ? "nothing to dial"
                                                 : "dials " + run.dialString;
            }
            std::printf(" %c%2zu  %s  %s  %s: %s\n", int(i) == chosen ? '*' : ' ', i + 1, padded(p.label, 8).c_str(),
                        padded(shown[i], numberWidth).c_str(), terminalText(title).c_str(), dials.c_str());
            for (const std::string &note : p.notes) std::printf("        %s\n", terminalText(note).c_str());
        }
        // Once output fails, as on a full disk, the remaining contacts are not worked through.
        if (std::ferror(stdout)) break;
    }
    // Lines may still sit in the buffer, so a write error can first show at this flush; without it
    // a cut-off list would be reported as Done.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        say(std::string("cannot write the list to standard output: ") + std::strerror(errno));
        return ContactsStatus::WriteFailed;
    }
    return ContactsStatus::Done;
}

}  // namespace qd::host
