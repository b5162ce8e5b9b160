#include "contacts/contact_commands.h"

#include "common/i18n.h"
#include "common/output.h"
#include "common/text.h"
#include "contacts/address_book.h"
#include "contacts/vcard.h"
#include "dial/dial_report.h"
#include "dial/interrupt.h"
#include "dial/terminal_report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace qd::host {

namespace {

// The numbers of one contact the listing keeps while it reads the contact;
// a contact with more is listed from a second reading of the file.
constexpr std::size_t kListedAtOnce = 256;

// How long a command that reads the address books waits for them.
constexpr std::chrono::milliseconds kBookTimeout{10000};

std::string where(const ContactRecord &c, const std::string &file)
{
    return c.book.empty() ? file + ":" + std::to_string(c.line) : c.book;
}

void sayWarnings(const ContactRecord &c)
{
    for (const std::string &w : c.warnings)
        say(w);
}

// "and 3 more", after a list cut short.
std::string moreText(std::size_t more)
{
    // TRANSLATORS: after a list cut short (of contacts, or of a contact's numbers): how many more there are.
    return format(ngettext("and %zu more", "and %zu more", more), more);
}

void listCandidates(const std::vector<ContactRecord> &list, std::size_t count, const std::string &file)
{
    for (const ContactRecord &c : list)
        say("  " + terminalText(c.name) + " (" + where(c, file) + ")");
    if (count > list.size()) say("  " + moreText(count - list.size()));
}

std::string position(std::size_t i, int chosen)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, " %c%2zu", int(i) == chosen ? '*' : ' ', i + 1);
    return buf;
}

// The numbers a message lists: the first few, and how many more there are.
void listNumbers(const NumberPick &pick)
{
    const std::vector<PhoneEntry> &listed = pick.listed();
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const PhoneEntry &p = listed[i];
        say(position(i, static_cast<int>(pick.chosenIndex())) + "  " + labelText(p.label) + "  " +
            terminalText(p.number) +
            // TRANSLATORS: after a number in a list: why it cannot be dialled.
            (p.problem.empty() ? "" : "  " + format(_("(cannot be dialled: %s)"), p.problem.c_str())));
    }
    if (pick.count() > listed.size()) say("  " + moreText(pick.count() - listed.size()));
}

// Whether the whole file was read, with a vCard in it; says why not.
bool fileRead(const VCardReader &reader, const std::string &file, std::size_t count)
{
    if (!reader.error().empty()) {
        say(reader.error());
        return false;
    }
    if (count == 0) {
        // TRANSLATORS: %s is a file.
        say(format(_("%s: no vCard in this file"), file.c_str()));
        return false;
    }
    return true;
}

// Lists contacts one by one with what the plug-in makes of each number, on
// an empty bus, its own lines kept out of the list. A contact is its heading
// (begin), then each number as it comes (number), so that its numbers need
// not all be in memory at once.
class Lister {
public:
    explicit Lister(const PlugIn &plugIn) : plugIn_(plugIn), out_(capture_.realOut()) {}

    // What the heading needs to know of a contact's numbers before they are listed.
    struct Layout {
        std::size_t count = 0, width = 0;
        DefaultPhonePick chosen;
        void offer(const PhoneEntry &p)
        {
            chosen.offer(count++, p);
            width = std::max(width, textWidth(terminalText(p.number)));
        }
    };

    // The whole contact, its numbers in it.
    bool list(const ContactRecord &c)
    {
        Layout layout;
        for (const PhoneEntry &p : c.phones)
            layout.offer(p);
        begin(c, layout);
        for (const PhoneEntry &p : c.phones)
            if (!number(p)) return false;
        return end();
    }

    void begin(const ContactRecord &c, const Layout &layout)
    {
        if (!c.warnings.empty()) {
            std::fflush(out_);
            sayWarnings(c);
        }
        std::fprintf(out_, "%s\n", terminalText(c.name).c_str());
        if (layout.count == 0) std::fprintf(out_, "     %s\n", _("(no phone numbers)"));
        layout_ = layout;
        index_ = 0;
    }

    // The next number of the contact begun; false when the list could not be written.
    bool number(const PhoneEntry &p)
    {
        std::vector<std::string> notes = p.notes;
        std::string dials = offer(p, &notes);
        line_ = position(index_++, static_cast<int>(layout_.chosen.index()));
        line_ += "  ";
        line_ += padded(shownLabel(p.label), labelColumn_);
        line_ += "  ";
        line_ += padded(terminalText(p.number), layout_.width);
        line_ += "  ";
        if (shownTitle_.first != title_) shownTitle_ = {title_, terminalText(title_)};
        line_ += shownTitle_.second;
        line_ += ": ";
        line_ += dials;
        line_ += '\n';
        for (const std::string &note : notes)
            line_ += "        " + terminalText(note) + "\n";
        std::fwrite(line_.data(), 1, line_.size(), out_);
        return end();
    }
    // How many numbers of the contact begun were listed.
    std::size_t listed() const { return index_; }

    bool end()
    {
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
    std::string offer(const PhoneEntry &p, std::vector<std::string> *notes)
    {
        NumberOffer offer = offerNumber(plugIn_, p, &capture_, &title_);
        // TRANSLATORS: after the action's title in the list of contacts: why the number cannot be dialled.
        if (!p.problem.empty()) return format(_("cannot be dialled: %s"), p.problem.c_str());
        // TRANSLATORS: after the action's title in the list of contacts: the plug-in does not offer it on the number.
        if (!offer.enabled) return _("(not enabled)");
        notes->insert(notes->end(), offer.run.notes.begin(), offer.run.notes.end());
        if (offer.run.dialled && offer.run.dialString.empty()) return _("nothing to dial");
        if (offer.run.dialled) return format(dialsFormat_, offer.run.dialString.c_str());
        if (offer.refusal.empty()) return _("refused by the plug-in");
        // TRANSLATORS: after the action's title in the list of contacts; %s is the plug-in's own line (in English).
        return format(_("refused by the plug-in: %s"), terminalText(offer.refusal).c_str());
    }

    const PlugIn &plugIn_;
    EmptyBus bus_;
    OutputCapture capture_;
    std::FILE *out_;
    std::string title_;
    std::string line_;
    const std::size_t labelColumn_ = labelColumn();
    // Asked for once, the same for every number: the label in the messages'
    // language, the title shown, what a number dials.
    std::map<std::string, std::string> labels_;
    std::pair<std::string, std::string> shownTitle_;
    // TRANSLATORS: after the action's title in the list of contacts: what the phone would dial (%s, digits).
    // xgettext:c-format
    const char *const dialsFormat_ = _("dials %s");

    const std::string &shownLabel(const std::string &label)
    {
        auto it = labels_.find(label);
        if (it == labels_.end()) it = labels_.emplace(label, labelText(label)).first;
        return it->second;
    }
    Layout layout_;
    std::size_t index_ = 0;
    int writeError_ = 0;
};

}  // namespace

NumberOffer offerNumber(const PlugIn &plugIn, const PhoneEntry &phone, OutputCapture *capture, std::string *title)
{
    Contact record({{phone.number, phone.label}});
    CFStringRef id = record.identifier(0);
    if (title && title->empty()) *title = plugIn.title(record.person(), id);
    NumberOffer offer;
    offer.enabled = plugIn.enabled(record.person(), id);
    if (!phone.problem.empty() || !offer.enabled) return offer;
    offer.selected = true;
    offer.run = selectOnEmptyBus(plugIn, record.person(), id, capture);
    // The plug-in's last line says why it refused.
    if (!offer.run.dialled) {
        std::string why = offer.run.output;
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
            why.pop_back();
        std::size_t cut = why.find_last_of('\n');
        offer.refusal = cut == std::string::npos ? why : why.substr(cut + 1);
    }
    return offer;
}

namespace {

// What ended a read of the address books: an interrupt, said as the dial
// says it, or the books' error.
ContactsStatus booksFailed(const std::string &error, bool dialling)
{
    if (int signal = interruptSignal()) {
        // TRANSLATORS: %s is a signal (SIGINT, SIGTERM, SIGHUP or "a signal").
        std::string line = format(_("interrupted by %s while reading the address books"), signalName(signal));
        if (dialling) {
            DialReport report;
            report.interrupted(signal);
            // TRANSLATORS: %s is the closing line of a dial stopped by a signal, e.g. "interrupted by SIGINT before
            // ...".
            line = format(_("%s (while reading the address books)"), closingLine(report.result("")).c_str());
        }
        say(line);
        return ContactsStatus::Interrupted;
    }
    say(error);
    return ContactsStatus::NoAddressBook;
}

std::unique_ptr<AddressBooks> openBooks(std::string *error)
{
    std::unique_ptr<AddressBooks> books = AddressBooks::open(kBookTimeout, error);
    if (books)
        for (const std::string &w : books->warnings())
            say(w);
    return books;
}

std::string writeFailure(int error)
{
    // TRANSLATORS: %s is why, e.g. "No space left on device".
    return format(_("cannot write the list to standard output: %s"), std::strerror(error));
}

ContactsStatus listBooks(const PlugIn &plugIn)
{
    std::string error;
    std::unique_ptr<AddressBooks> books = openBooks(&error);
    if (!books) return booksFailed(error, false);
    std::vector<std::string> names = books->names();
    bool written = true;
    int writeError = 0;
    {
        Lister lister(plugIn);
        for (std::size_t b = 0; b < names.size() && written && error.empty(); ++b) {
            // TRANSLATORS: a heading of the list of contacts; %s is the address book's name.
            lister.heading(format(_("address book \"%s\""), terminalText(names[b]).c_str()));
            std::size_t count = 0;
            if (!books->forEach(
                    b,
                    [&](const ContactRecord &c) {
                        ++count;
                        return written = lister.list(c);
                    },
                    &error))
                break;
            if (count == 0) lister.heading(std::string("     ") + _("(no contacts)"));
        }
        written = lister.finish() && written;
        writeError = lister.writeError();
    }
    if (!written) {
        say(writeFailure(writeError));
        return ContactsStatus::WriteFailed;
    }
    if (!error.empty()) return booksFailed(error, false);
    return ContactsStatus::Done;
}

// The choice among the contacts read: those the matcher kept, and the first
// few of all (count in all) for a name that matches none; pick holds the
// numbers of the one match. Each refusal says its own lines, so the
// function is the list of them.
ContactsStatus choose(const ContactMatcher &matcher, const std::string &name, const std::string &file,
                      const std::vector<ContactRecord> &first, std::size_t count, const std::string *position,
                      const NumberPick &pick, ChosenNumber *chosen)
{
    if (matcher.count() == 0) {
        if (file.empty()) {
            // TRANSLATORS: %s is the name asked for.
            say(format(_("no contact in the desktop address books matches \"%s\""), terminalText(name).c_str()));
        } else {
            // TRANSLATORS: %1$s is a vCard file, %2$s the name asked for; the file's contacts follow, a line each.
            say(format(_("no contact in %s matches \"%s\"; the contacts are:"), file.c_str(),
                       terminalText(name).c_str()));
            listCandidates(first, count, file);
        }
        return ContactsStatus::BadInput;
    }
    if (matcher.count() > 1) {
        // TRANSLATORS: %1$s is the name asked for, %2$zu how many contacts it matches; they follow, a line each.
        say(format(ngettext("\"%s\" is ambiguous: it matches %zu contact:",
                            "\"%s\" is ambiguous: it matches %zu contacts:", matcher.count()),
                   terminalText(name).c_str(), matcher.count()));
        listCandidates(matcher.matches(), matcher.count(), file);
        return ContactsStatus::BadInput;
    }
    const ContactRecord &contact = matcher.matches()[0];
    sayWarnings(contact);
    const std::string shownName = terminalText(contact.name);
    if (pick.count() == 0) {
        // TRANSLATORS: %s is a contact's name.
        say(format(_("%s has no phone numbers"), shownName.c_str()));
        return ContactsStatus::BadInput;
    }
    const PhoneEntry *phone;
    long n;
    if (position) {
        phone = pick.wanted();
        n = phonePosition(*position, pick.count());
        if (!phone || n < 0) {
            // TRANSLATORS: %1$s is the position asked for (N, as typed), %2$s a contact's name; the contact's numbers
            // follow, a line each.
            say(format(_("number %s is not one of %s's phone numbers:"), terminalText(*position).c_str(),
                       shownName.c_str()));
            listNumbers(pick);
            return ContactsStatus::BadInput;
        }
    } else {
        phone = pick.chosen();
        n = pick.chosenIndex();
        if (!phone) {
            // TRANSLATORS: %s is a contact's name; N is the word of the usage ("dial --contacts NAME N"); the contact's
            // numbers follow, a line each.
            say(format(_("%s has no voice number to dial without N; give the number N:"), shownName.c_str()));
            listNumbers(pick);
            return ContactsStatus::BadInput;
        }
    }
    if (!phone->problem.empty()) {
        // TRANSLATORS: %1$ld is the number's position among the contact's numbers, %2$s the contact's name, %3$s why.
        say(format(_("number %ld of %s cannot be dialled: %s"), n + 1, shownName.c_str(), phone->problem.c_str()));
        return ContactsStatus::BadInput;
    }
    chosen->contact = contact.name;
    chosen->phone = *phone;
    chosen->position = std::size_t(n);
    return ContactsStatus::Done;
}

// The contacts of a vCard file, listed as they are read. A contact's heading
// comes before its numbers, but its name may follow them and the numbers'
// width and the one marked are known at its end: the numbers of a contact are
// kept until then, up to kListedAtOnce of them. A contact with more is listed
// from a second reading of the file, which follows the first (never behind it
// by more than the contacts between), so that no contact is ever whole in
// memory. What cannot be read twice (a pipe) is read once, a contact at a time.
class FileListing {
public:
    FileListing(const PlugIn &plugIn, VCardReader &reader, const std::string &file)
        : lister_(plugIn), reader_(reader), file_(file)
    {
        struct stat st {};
        again_ = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (again_) reader_.setPhoneSink([this](PhoneEntry &&p) { keep(std::move(p)); });
    }

    void run()
    {
        ContactRecord c;
        while (written_ && !changed_ && reader_.next(&c)) {
            ++count_;
            if (!again_) {
                written_ = lister_.list(c);
                continue;
            }
            lister_.begin(c, layout_);
            if (!tooMany_) {
                for (const PhoneEntry &p : kept_)
                    if (written_) written_ = lister_.number(p);
            } else {
                listFromSecondReading(c);
            }
            written_ = written_ && lister_.end();
            layout_ = Lister::Layout{};
            kept_.clear();
            tooMany_ = false;
        }
        written_ = lister_.finish() && written_;
    }

    bool written() const { return written_; }
    // The second reading did not find the contacts of the first.
    bool changed() const { return changed_; }
    int writeError() const { return lister_.writeError(); }
    std::size_t count() const { return count_; }

private:
    void keep(PhoneEntry &&p)
    {
        layout_.offer(p);
        if (tooMany_) return;
        if (kept_.size() < kListedAtOnce) {
            kept_.push_back(std::move(p));
        } else {
            tooMany_ = true;
            kept_.clear();
        }
    }

    void listFromSecondReading(const ContactRecord &c)
    {
        if (!numbers_) {
            std::string error;
            numbers_ = VCardReader::open(file_, &error);
            if (numbers_)
                numbers_->setPhoneSink([this](PhoneEntry &&p) {
                    if (p.line > contactLine_ && written_ && lister_.listed() < layout_.count)
                        written_ = lister_.number(p);
                });
        }
        contactLine_ = c.line;
        // The contacts before it were listed already: read past them.
        bool found = false;
        while (numbers_ && numbers_->next(&second_))
            if ((found = second_.line >= c.line)) break;
        changed_ = !found || second_.line != c.line || lister_.listed() != layout_.count;
    }

    Lister lister_;
    VCardReader &reader_;
    const std::string &file_;
    bool again_ = false;
    Lister::Layout layout_;
    std::vector<PhoneEntry> kept_;
    bool tooMany_ = false;
    std::unique_ptr<VCardReader> numbers_;  // the second reading, once a contact needs it
    ContactRecord second_;
    int contactLine_ = 0;  // the contact the second reading lists
    bool written_ = true, changed_ = false;
    std::size_t count_ = 0;
};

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
    // The position asked for, when it is one at all; whether the contact has it is known at its end.
    std::optional<std::size_t> wanted;
    if (position) {
        long n = phonePosition(*position, static_cast<std::size_t>(-1));
        if (n >= 0) wanted = static_cast<std::size_t>(n);
    }
    NumberPick pick(wanted);
    if (file.empty()) {
        std::string error;
        std::unique_ptr<AddressBooks> books = openBooks(&error);
        if (!books) return booksFailed(error, true);
        std::vector<ContactRecord> found;
        if (!books->findByName(name, &found, &error)) return booksFailed(error, true);
        for (ContactRecord &c : found) {
            if (!matcher.offer(c)) continue;
            pick.reset();
            for (PhoneEntry &p : c.phones)
                pick.offer(std::move(p));
        }
        return choose(matcher, name, file, first, count, position, pick, chosen);
    }
    std::string error;
    std::unique_ptr<VCardReader> reader = VCardReader::open(file, &error);
    if (!reader) {
        say(error);
        return ContactsStatus::BadInput;
    }
    // Each contact's numbers go through a pick of their own; the first
    // match's is kept, the matches themselves hold no numbers.
    NumberPick reading(wanted);
    reader->setPhoneSink([&](PhoneEntry &&p) { reading.offer(std::move(p)); });
    ContactRecord c;
    while (reader->next(&c)) {
        if (matcher.offer(c)) pick = std::move(reading);
        reading.reset();
        if (count++ < ContactMatcher::kKept) first.push_back(c);
    }
    if (!fileRead(*reader, file, count)) return ContactsStatus::BadInput;
    return choose(matcher, name, file, first, count, position, pick, chosen);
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
    bool written = false, changed = false;
    int writeError = 0;
    std::size_t count = 0;
    {
        FileListing listing(plugIn, *reader, file);
        listing.run();
        written = listing.written();
        changed = listing.changed();
        writeError = listing.writeError();
        count = listing.count();
    }
    if (!written) {
        say(writeFailure(writeError));
        return ContactsStatus::WriteFailed;
    }
    if (changed) {
        // TRANSLATORS: %s is a vCard file.
        say(format(_("%s: the file changed while it was listed"), file.c_str()));
        return ContactsStatus::BadInput;
    }
    if (!fileRead(*reader, file, count)) return ContactsStatus::BadInput;
    return ContactsStatus::Done;
}

}  // namespace qd::host
