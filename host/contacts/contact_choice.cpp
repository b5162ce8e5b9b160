#include "contacts/contact_choice.h"

#include "common/text.h"

#include "common/i18n.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

namespace qd::host {

namespace {

// The types that decide a number's kind and label, as bits.
enum TypeBit : unsigned {
    kVoice = 1,
    kCell = 2,
    kFax = 4,
    kPager = 8,
    kModem = 16,
    kMain = 32,
    kWork = 64,
    kHome = 128,
    kPref = 256,
};

unsigned typeBits(const std::vector<std::string> &types)
{
    static constexpr std::pair<std::string_view, unsigned> known[] = {
        {"voice", kVoice}, {"cell", kCell}, {"mobile", kCell}, {"fax", kFax},   {"pager", kPager}, {"modem", kModem},
        {"bbs", kModem},   {"main", kMain}, {"work", kWork},   {"home", kHome}, {"pref", kPref},
    };
    unsigned bits = 0;
    for (const std::string &t : types)
        for (const auto &[name, bit] : known)
            if (std::string_view(t) == name) bits |= bit;
    return bits;
}

PhoneKind kindOf(unsigned bits)
{
    // A number also marked for voice is a voice number, whatever else it is.
    if (bits & (kVoice | kCell)) return PhoneKind::Voice;
    if (bits & kFax) return PhoneKind::Fax;
    if (bits & kPager) return PhoneKind::Pager;
    if (bits & kModem) return PhoneKind::Modem;
    return PhoneKind::Voice;
}

// The labels are kept in English (the plug-in's contact record is made from
// them) and translated where they are shown (labelText).
const char *labelOf(PhoneKind kind, unsigned bits)
{
    switch (kind) {
    case PhoneKind::Fax:
        // TRANSLATORS: a phone number's label, as an address book shows it beside the number.
        return bits & kWork ? N_("work fax")
               // TRANSLATORS: a phone number's label.
               : bits & kHome ? N_("home fax")
                              // TRANSLATORS: a phone number's label.
                              : N_("fax");
    // TRANSLATORS: a phone number's label.
    case PhoneKind::Pager: return N_("pager");
    // TRANSLATORS: a phone number's label.
    case PhoneKind::Modem: return N_("modem");
    case PhoneKind::Voice: break;
    }
    // TRANSLATORS: a phone number's label: a mobile phone's.
    if (bits & kCell) return N_("mobile");
    // TRANSLATORS: a phone number's label: the main number (of a company, a household).
    if (bits & kMain) return N_("main");
    // TRANSLATORS: a phone number's label: at work.
    if (bits & kWork) return N_("work");
    // TRANSLATORS: a phone number's label: at home.
    if (bits & kHome) return N_("home");
    // TRANSLATORS: a phone number's label: none of the others.
    return N_("other");
}

}  // namespace

std::string phoneLabel(const std::vector<std::string> &types)
{
    unsigned bits = typeBits(types);
    return labelOf(kindOf(bits), bits);
}

std::string labelText(const std::string &label) { return label.empty() ? label : _(label.c_str()); }

std::size_t labelColumn()
{
    std::size_t widest = 8;
    for (const char *label :
         {"work fax", "home fax", "fax", "pager", "modem", "mobile", "main", "work", "home", "other"})
        widest = std::max(widest, displayWidth(labelText(label)));
    return widest;
}

void classifyPhone(PhoneEntry *phone)
{
    unsigned bits = typeBits(phone->types);
    phone->kind = kindOf(bits);
    phone->label = labelOf(phone->kind, bits);
    if (phone->preference == 0 && (bits & kPref)) phone->preference = 1;
}

std::string nameKey(std::string_view name)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
    if (U_FAILURE(status)) decomposed = text;
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    bare.foldCase().toUTF8String(out);
    return out;
}

ContactMatcher::ContactMatcher(std::string_view query) : key_(nameKey(query)) {}

bool ContactMatcher::offer(const ContactRecord &contact)
{
    std::string key = nameKey(contact.name);
    if (key == key_) {
        if (exactCount_++ < kKept) exact_.push_back(contact);
        partial_.clear();
        return exactCount_ == 1;
    }
    if (exactCount_ == 0 && key.find(key_) != std::string::npos) {
        if (partialCount_++ < kKept) partial_.push_back(contact);
        return partialCount_ == 1;
    }
    return false;
}

bool DefaultPhonePick::offer(std::size_t index, const PhoneEntry &p)
{
    if (p.kind != PhoneKind::Voice || !p.problem.empty()) return false;
    long i = static_cast<long>(index);
    if (first_ < 0) first_ = i;
    if (p.preference > 0 && (preferred_ < 0 || p.preference < preference_)) {
        preferred_ = i;
        preference_ = p.preference;
        return true;
    }
    return first_ == i && preferred_ < 0;
}

int defaultPhone(const ContactRecord &contact)
{
    DefaultPhonePick pick;
    for (size_t i = 0; i < contact.phones.size(); ++i)
        pick.offer(i, contact.phones[i]);
    return static_cast<int>(pick.index());
}

void NumberPick::offer(PhoneEntry &&phone)
{
    std::size_t i = count_++;
    if (chosen_.offer(i, phone)) chosenPhone_ = phone;
    if (wanted_ && *wanted_ == i) {
        wantedPhone_ = phone;
        haveWanted_ = true;
    }
    if (listed_.size() < kListed) listed_.push_back(std::move(phone));
}

long phonePosition(std::string_view text, std::size_t count)
{
    if (text.empty() || text.size() > 18) return -1;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && static_cast<std::size_t>(n) <= count ? n - 1 : -1;
}

}  // namespace qd::host
