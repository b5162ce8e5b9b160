// The contacts the host offers the action on, whether they come from a vCard
// file or from the desktop's address book, and the choice of one contact by
// its name and of one of its numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::host {

// What a number is for: only voice numbers are dialled without being asked.
enum class PhoneKind { Voice, Fax, Pager, Modem };

struct PhoneEntry {
    std::string number;              // the value as stored (UTF-8)
    std::vector<std::string> types;  // TYPE values, lower case, in the order stored
    std::string label;               // "work", "mobile", "home fax", "pager", ... or "other"
    PhoneKind kind = PhoneKind::Voice;
    int preference = 0;              // 1 (most preferred) to 100; 0: not marked
    std::vector<std::string> notes;  // parts of a tel: value that are not dialled
    std::string problem;             // why the value cannot be dialled; empty when it can
    int line = 0;                    // in its file; 0 in an address book
};

struct ContactRecord {
    std::string name;
    std::vector<PhoneEntry> phones;
    int line = 0;      // of its BEGIN:VCARD in its file; 0 in an address book
    std::string book;  // the address book holding it; empty for a file
    std::vector<std::string> warnings;  // what was mended or left out in reading it
};

// Sets kind and label from the types; a preference of 1 for the type "pref".
void classifyPhone(PhoneEntry *phone);

// The label for a set of TEL types.
std::string phoneLabel(const std::vector<std::string> &types);
// A label as people read it: in their language.
std::string labelText(const std::string &label);
// The columns the widest label takes, in the messages' language (at least 8).
std::size_t labelColumn();

// What names are compared by: accents removed, case folded ("Jürgen" and
// "JURGEN" give the same key).
std::string nameKey(std::string_view name);

// Chooses contacts by name as they pass: the whole name when any contact has
// it, otherwise every contact whose name holds the text.
class ContactMatcher {
public:
    // Matches beyond this many are counted, not kept.
    static constexpr std::size_t kKept = 20;

    explicit ContactMatcher(std::string_view query);
    // True when the contact is now the first of matches(): the first with
    // the whole name, or the first holding it while none has the whole name.
    bool offer(const ContactRecord &contact);
    // How many contacts have the whole name, else how many hold it.
    std::size_t count() const { return exactCount_ ? exactCount_ : partialCount_; }
    // The first kKept of them.
    const std::vector<ContactRecord> &matches() const { return exactCount_ ? exact_ : partial_; }

private:
    std::string key_;
    std::vector<ContactRecord> exact_, partial_;
    std::size_t exactCount_ = 0, partialCount_ = 0;
};

// The number dialled when none is asked for: the most preferred voice number
// that can be dialled, else the first voice number that can; -1 when there is
// none (only fax, pager and modem numbers, or none that can be dialled).
int defaultPhone(const ContactRecord &contact);

// The same choice made as a contact's numbers pass, one at a time.
class DefaultPhonePick {
public:
    // Whether the number at index (0-based, offered in order) is now the one chosen.
    bool offer(std::size_t index, const PhoneEntry &phone);
    long index() const { return preferred_ >= 0 ? preferred_ : first_; }

private:
    long first_ = -1, preferred_ = -1;
    int preference_ = 0;
};

// What the dial of one contact needs of its numbers, gathered as they are
// read so that a contact of any size takes the memory of a few numbers: how
// many there are, the first kListed (for a message that lists them), the
// number asked for by its position, and the default one.
class NumberPick {
public:
    static constexpr std::size_t kListed = 50;

    // wanted: the 0-based position asked for, or none for the default number.
    explicit NumberPick(std::optional<std::size_t> wanted = std::nullopt) : wanted_(wanted) {}
    void offer(PhoneEntry &&phone);
    void reset() { *this = NumberPick(wanted_); }

    std::size_t count() const { return count_; }
    const std::vector<PhoneEntry> &listed() const { return listed_; }
    // The number at the position asked for; null when there is none there.
    const PhoneEntry *wanted() const { return haveWanted_ ? &wantedPhone_ : nullptr; }
    // The default number and its position; null, -1 when there is none.
    const PhoneEntry *chosen() const { return chosen_.index() >= 0 ? &chosenPhone_ : nullptr; }
    long chosenIndex() const { return chosen_.index(); }

private:
    std::optional<std::size_t> wanted_;
    std::size_t count_ = 0;
    std::vector<PhoneEntry> listed_;
    bool haveWanted_ = false;
    PhoneEntry wantedPhone_, chosenPhone_;
    DefaultPhonePick chosen_;
};

// The 0-based position that a user's "N" names among count numbers; -1 when
// it is not a whole number from 1 to count.
long phonePosition(std::string_view text, std::size_t count);

}  // namespace qd::host
