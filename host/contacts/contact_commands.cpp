#include "contacts/contact_commands.h"

#include "common/output.h"
#include "common/text.h"
#include "contacts/address_book.h"
#include "contacts/vcard.h"
#include "dial/dial_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace qd::host {

namespace {

// The plug-in reads a chosen position as 16 bits: a record offers at most
// this many numbers, and a contact with more is offered in several records.
constexpr std::size_t kRecordValues = 65536;

// How long a command that reads the address books waits for them.
constexpr std::chrono::milliseconds kBookTimeout{10000};
// How long the dial of a typed number waits to learn whose number it is.
std::chrono::milliseconds lookupBudget()
{
    const char *ms = std::getenv("QUILLDIAL_LOOKUP_TIMEOUT_MS");
    long n = ms ? std::strtol(ms, nullptr, 10) : 0;
    return std::chrono::milliseconds(n > 0 && n <= 60000 ? n : 300);
}

std::string where(const ContactRecord &c, const std::string &file)
{
    return c.book.empty() ? file + ":" + std::to_string(c.line) : c.book;
}

void sayWarnings(const ContactRecord &c)
{
    for (const std::string &w : c.warnings)
        say(w);
}

void listCandidates(const std::vector<ContactRecord> &list, std::size_t count, const std::string &file)
{
    for (const ContactRecord &c : list)
        say("  " + terminalText(c.name) + " (" + where(c, file) + ")");
    if (count > list.size()) say("  and " + std::to_string(count - list.size()) + " more");
}

std::string position(std::size_t i, int chosen)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, " %c%2zu", int(i) == chosen ? '*' : ' ', i + 1);
    return buf;
}

void listNumbers(const ContactRecord &c)
{
    int chosen = defaultPhone(c);
    for (std::size_t i = 0; i < c.phones.size(); ++i) {
        const PhoneEntry &p = c.phones[i];
        say(position(i, chosen) + "  " + p.label + "  " + terminalText(p.number) +
            (p.problem.empty() ? "" : "  (cannot be dialled: " + p.problem + ")"));
    }
}

// Whether the whole file was read, with a vCard in it; says why not.
bool fileRead(const VCardReader &reader, const std::string &file, std::size_t count)
{
    if (!reader.error().empty()) {
        say(reader.error());
        return false;
    }
    if (count == 0) {
        say(file + ": no vCard in this file");
        return false;
    }
    return true;
}

// Lists contacts one by one with what the plug-in makes of each number, on
// an empty bus, its own lines kept out of the list.
class Lister {
public:
    explicit Lister(const PlugIn &plugIn) : plugIn_(plugIn), out_(capture_.realOut()) {}

    // False when the list could not be written.
    bool list(const ContactRecord &c)
    {
        if (!c.warnings.empty()) {
            std::fflush(out_);
            sayWarnings(c);
        }
        std::fprintf(out_, "%s\n", terminalText(c.name).c_str());
        if (c.phones.empty()) std::fprintf(out_, "     (no phone numbers)\n");
        std::vector<std::string> shown;
        shown.reserve(c.phones.size());
        std::size_t width = 0;
        for (const PhoneEntry &p : c.phones) {
            shown.push_back(terminalText(p.number));
            width = std::max(width, textWidth(shown.back()));
        }
        int chosen = defaultPhone(c);
        for (std::size_t start = 0; start < c.phones.size(); start += kRecordValues) {
            std::size_t end = std::min(c.phones.size(), start + kRecordValues);
            std::vector<Contact::Value> values;
            values.reserve(end - start);
            for (std::size_t i = start; i < end; ++i)
                values.push_back({c.phones[i].number, c.phones[i].label});
            Contact record(values);
            for (std::size_t i = start; i < end; ++i) {
                const PhoneEntry &p = c.phones[i];
                std::vector<std::string> notes = p.notes;
                std::string dials = offer(p, record, i - start, &notes);
                line_ = position(i, chosen);
                line_ += "  ";
                line_ += padded(p.label, 8);
                line_ += "  ";
                line_ += padded(shown[i], width);
                line_ += "  ";
                line_ += title_;
                line_ += ": ";
                line_ += dials;
                line_ += '\n';
                for (const std::string &note : notes)
                    line_ += "        " + terminalText(note) + "\n";
                std::fwrite(line_.data(), 1, line_.size(), out_);
            }
        }
        if (!std::ferror(out_)) return true;
        writeError_ = errno;
        return false;
    }

    void heading(const std::string &text) { std::fprintf(out_, "%s\n", text.c_str()); }

    bool finish()
    {
        if (std::fflush(out_) == 0 && !std::ferror(out_)) return true;
        if (!writeError_) writeError_ = errno;
        return false;
    }
    int writeError() const { return writeError_; }

private:
    // What the number dials; the plug-in's notes on it are added to notes.
    std::string offer(const PhoneEntry &p, const Contact &record, std::size_t n, std::vector<std::string> *notes)
    {
        CFStringRef id = record.identifier(n);
        // The same title on every number: asked for once.
        if (!haveTitle_) {
            title_ = terminalText(plugIn_.title(record.person(), id));
            haveTitle_ = true;
        }
        if (!p.problem.empty()) return "cannot be dialled: " + p.problem;
        if (!plugIn_.enabled(record.person(), id)) return "(not enabled)";
        DryRun run = selectOnEmptyBus(plugIn_, record.person(), id, &capture_);
        notes->insert(notes->end(), run.notes.begin(), run.notes.end());
        if (run.dialled) return run.dialString.empty() ? "nothing to dial" : "dials " + run.dialString;
        // The plug-in's last line says why it refused.
        std::string why = run.output;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
            why.pop_back();
        why = why.substr(why.find_last_of('\n') == std::string::npos ? 0 : why.find_last_of('\n') + 1);
        return why.empty() ? "refused by the plug-in" : "refused by the plug-in: " + terminalText(why);
    }

    const PlugIn &plugIn_;
    EmptyBus bus_;
    OutputCapture capture_;
    std::FILE *out_;
    bool haveTitle_ = false;
    std::string title_;
    std::string line_;
    int writeError_ = 0;
};

}  // namespace

namespace {

std::unique_ptr<AddressBooks> openBooks()
{
    std::string error;
    std::unique_ptr<AddressBooks> books = AddressBooks::open(kBookTimeout, &error);
    if (!books)
        say(error);
    else
        for (const std::string &w : books->warnings())
            say(w);
    return books;
}

std::string writeFailure(int error)
{
    return std::string("cannot write the list to standard output: ") + std::strerror(error);
}

ContactsStatus listBooks(const PlugIn &plugIn)
{
    std::unique_ptr<AddressBooks> books = openBooks();
    if (!books) return ContactsStatus::NoAddressBook;
    std::vector<std::string> names = books->names();
    bool written = true;
    int writeError = 0;
    std::string error;
    {
        Lister lister(plugIn);
        for (std::size_t b = 0; b < names.size() && written && error.empty(); ++b) {
            lister.heading("address book \"" + terminalText(names[b]) + "\"");
            std::size_t count = 0;
            if (!books->forEach(
                    b,
                    [&](const ContactRecord &c) {
                        ++count;
                        return written = lister.list(c);
                    },
                    &error))
                break;
            if (count == 0) lister.heading("     (no contacts)");
        }
        written = lister.finish() && written;
        writeError = lister.writeError();
    }
    if (!written) {
        say(writeFailure(writeError));
        return ContactsStatus::WriteFailed;
    }
    if (!error.empty()) {
        say(error);
        return ContactsStatus::NoAddressBook;
    }
    return ContactsStatus::Done;
}

// The choice among the contacts read: those the matcher kept, and the first
// few of all (count in all) for a name that matches none.
ContactsStatus choose(const ContactMatcher &matcher, const std::string &name, const std::string &file,
                      const std::vector<ContactRecord> &first, std::size_t count, const std::string *position,
                      ChosenNumber *chosen)
{
    if (matcher.count() == 0) {
        if (file.empty()) {
            say("no contact in the desktop address books matches \"" + terminalText(name) + "\"");
        } else {
            say("no contact in " + file + " matches \"" + terminalText(name) + "\"; the contacts are:");
            listCandidates(first, count, file);
        }
        return ContactsStatus::BadInput;
    }
    if (matcher.count() > 1) {
        say("\"" + terminalText(name) + "\" is ambiguous: it matches " + std::to_string(matcher.count()) +
            " contacts:");
        listCandidates(matcher.matches(), matcher.count(), file);
        return ContactsStatus::BadInput;
    }
    const ContactRecord &contact = matcher.matches()[0];
    sayWarnings(contact);
    const std::string shownName = terminalText(contact.name);
    if (contact.phones.empty()) {
        say(shownName + " has no phone numbers");
        return ContactsStatus::BadInput;
    }
    long n;
    if (position) {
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
    if (!phone.problem.empty()) {
        say("number " + std::to_string(n + 1) + " of " + shownName + " cannot be dialled: " + phone.problem);
        return ContactsStatus::BadInput;
    }
    chosen->contact = contact.name;
    chosen->phone = phone;
    chosen->position = std::size_t(n);
    return ContactsStatus::Done;
}

}  // namespace

bool namesVCardFile(const std::string &arg)
{
    struct stat st;
    if (stat(arg.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    return arg.size() > 4 && nameKey(arg.substr(arg.size() - 4)) == ".vcf";
}

ContactsStatus chooseNumber(const std::string &file, const std::string &name, const std::string *position,
                            ChosenNumber *chosen)
{
    ContactMatcher matcher(name);
    std::vector<ContactRecord> first;
    std::size_t count = 0;
    if (file.empty()) {
        std::unique_ptr<AddressBooks> books = openBooks();
        if (!books) return ContactsStatus::NoAddressBook;
        std::vector<ContactRecord> found;
        std::string error;
        if (!books->findByName(name, &found, &error)) {
            say(error);
            return ContactsStatus::NoAddressBook;
        }
        for (const ContactRecord &c : found)
            matcher.offer(c);
        return choose(matcher, name, file, first, count, position, chosen);
    }
    std::string error;
    std::unique_ptr<VCardReader> reader = VCardReader::open(file, &error);
    if (!reader) {
        say(error);
        return ContactsStatus::BadInput;
    }
    ContactRecord c;
    while (reader->next(&c)) {
        matcher.offer(c);
        if (count++ < ContactMatcher::kKept) first.push_back(c);
    }
    if (!fileRead(*reader, file, count)) return ContactsStatus::BadInput;
    return choose(matcher, name, file, first, count, position, chosen);
}

ContactsStatus listContacts(const std::string &file, const PlugIn &plugIn)
{
    if (file.empty()) return listBooks(plugIn);
    std::string error;
    std::unique_ptr<VCardReader> reader = VCardReader::open(file, &error);
    if (!reader) {
        say(error);
        return ContactsStatus::BadInput;
    }
    bool written = true;
    int writeError = 0;
    std::size_t count = 0;
    {
        Lister lister(plugIn);
        ContactRecord c;
        while (written && reader->next(&c)) {
            ++count;
            written = lister.list(c);
        }
        written = lister.finish() && written;
        writeError = lister.writeError();
    }
    if (!written) {
        say(writeFailure(writeError));
        return ContactsStatus::WriteFailed;
    }
    if (!fileRead(*reader, file, count)) return ContactsStatus::BadInput;
    return ContactsStatus::Done;
}

std::string sayContactOfNumber(const std::string &number)
{
    std::optional<std::string> name = contactNameForNumber(number, lookupBudget());
    if (!name) return "";
    say("contact " + terminalText(*name) + " (desktop address book)");
    return *name;
}

}  // namespace qd::host
