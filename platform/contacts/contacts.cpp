// Person records and multi-values: the host's record API.
#include "../foundation/internal.h"

#include "plugin/ABServices.h"

#include <atomic>
#include <cstdio>
#include <random>
#include <unordered_map>

using qd::as;

extern "C" {
// Keys for the values of a record. ABRecordSetValue and ABRecordCopyValue take any string as the
// property, so these four are agreed names, not a closed set.
const CFStringRef kABPhoneProperty = QDConstantString("Phone");
const CFStringRef kABFirstNameProperty = QDConstantString("FirstName");
const CFStringRef kABLastNameProperty = QDConstantString("LastName");
const CFStringRef kABOrganizationProperty = QDConstantString("Organization");

// Labels for the entries of a multi-value. ABMultiValueAdd stores whatever string it is given, or
// none, and several entries may share a label.
const CFStringRef kABPhoneWorkLabel = QDConstantString("_work_");
const CFStringRef kABPhoneHomeLabel = QDConstantString("_home_");
const CFStringRef kABPhoneMobileLabel = QDConstantString("_mobile_");
const CFStringRef kABPhoneMainLabel = QDConstantString("_main_");
const CFStringRef kABPhoneWorkFAXLabel = QDConstantString("_workfax_");
const CFStringRef kABPhoneHomeFAXLabel = QDConstantString("_homefax_");
const CFStringRef kABPhonePagerLabel = QDConstantString("_pager_");
const CFStringRef kABOtherLabel = QDConstantString("_other_");
}

// A record holds property -> value in a dictionary of its own.
struct QDRecordObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kRecordTypeID;
    QDRecordObj() : Object(kTypeID), values(new QDDictionaryObj()) {}
    ~QDRecordObj() override { CFRelease(values); }
    QDDictionaryObj *values;
};

// A list of labelled values that only grows: ABMultiValueAdd appends, and nothing removes or
// reorders entries, so a position once found stays right. The positions in byIdentifier depend on
// this; code that removed or moved entries would have to clear or rebuild the map.
struct QDMultiValueObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kMultiValueTypeID;
    QDMultiValueObj() : Object(kTypeID) {}
    ~QDMultiValueObj() override
    {
        for (const Entry &e : entries) {
            CFRelease(e.value);
            CFRelease(e.label);
            CFRelease(e.identifier);
        }
    }
    struct Entry {
        CFTypeRef value;        // retained
        CFStringRef label;      // retained, may be null
        CFStringRef identifier; // owned
    };
    std::vector<Entry> entries;
    // Each identifier object at its position, made at the first lookup in a
    // long list, so that finding one is not a walk over every value.
    mutable std::unordered_map<const void *, std::size_t> byIdentifier;
    // Up to 32 entries are scanned; from 33 on, a lookup builds and uses byIdentifier.
    static constexpr std::size_t kIndexed = 32;

    // Null for a negative index or one past the end. The pointer goes into the vector, so it must
    // not be kept across an ABMultiValueAdd, which may move the entries.
    const Entry *at(CFIndex index) const
    {
        if (index < 0 || static_cast<std::size_t>(index) >= entries.size())
            return nullptr;
        return &entries[static_cast<std::size_t>(index)];
    }
};

namespace {

// Identifiers unique within the process, in the 8-4-4-4-12 form: a random
// prefix drawn once, then a counter.
void hexDigits(char *out, std::uint64_t value, int digits)
{
    static const char hex[] = "0123456789ABCDEF";
    // Fills from the right, lowest four bits first, padding with zeros and dropping bits that do
    // not fit: 0x2A in 4 digits gives 002A. No terminator is written.
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[i] = hex[value & 0xF];
}

CFStringRef newIdentifier()
{
    static const std::uint64_t prefix = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    // The atomic increment gives concurrent callers different numbers. The first is 1, so the
    // first identifier ends in -0000-000000000001.
    std::uint64_t n = ++counter;
    char text[37];
    hexDigits(text, prefix >> 32, 8);
    text[8] = '-';
    hexDigits(text + 9, (prefix >> 16) & 0xFFFF, 4);
    text[13] = '-';
    hexDigits(text + 14, prefix & 0xFFFF, 4);
    text[18] = '-';
    hexDigits(text + 19, (n >> 48) & 0xFFFF, 4);
    text[23] = '-';
    hexDigits(text + 24, n & 0xFFFFFFFFFFFFULL, 12);
    return qd::detail::newAsciiString(std::string_view(text, 36));
}

}  // namespace

extern "C" {

ABPersonRef ABPersonCreate(void) { return new QDRecordObj(); }

// The dictionary only lends its value, so it is retained here and the caller must release the
// result. Null stands for an absent property as well as for an argument of the wrong type.
CFTypeRef ABRecordCopyValue(ABRecordRef record, CFStringRef property)
{
    const QDRecordObj *r = as<QDRecordObj>(record);
    if (!r || !as<QDStringObj>(property))
        return nullptr;
    CFTypeRef v = CFDictionaryGetValue(r->values, property);
    return v ? CFRetain(v) : nullptr;
}

Boolean ABRecordSetValue(ABRecordRef record, CFStringRef property, CFTypeRef value)
{
    QDRecordObj *r = qd::asMutable<QDRecordObj>(record);
    // A null value is refused, so a property cannot be removed through this call.
    if (!r || !as<QDStringObj>(property) || !value)
        return false;
    CFDictionarySetValue(r->values, property, value);
    return true;
}

ABMutableMultiValueRef ABMultiValueCreateMutable(void) { return new QDMultiValueObj(); }

Boolean ABMultiValueAdd(ABMutableMultiValueRef multiValue, CFTypeRef value, CFStringRef label,
                        CFStringRef *outIdentifier)
{
    QDMultiValueObj *m = qd::asMutable<QDMultiValueObj>(multiValue);
    if (!m || !value || (label && !as<QDStringObj>(label)))
        return false;
    // This reference passes to the entry. The caller gets the same pointer through outIdentifier
    // without a retain of its own; when the call fails, *outIdentifier is left untouched.
    CFStringRef id = newIdentifier();
    m->entries.push_back({CFRetain(value), static_cast<CFStringRef>(label ? CFRetain(label) : nullptr), id});
    // An empty map means that no lookup has built it yet, and it must stay empty until then: a map
    // holding just this entry would be taken for a complete one. Once built it is kept in step, so
    // a 34th entry is added with position 33.
    if (!m->byIdentifier.empty()) m->byIdentifier.emplace(id, m->entries.size() - 1);
    if (outIdentifier)
        *outIdentifier = id;
    return true;
}

CFIndex ABMultiValueCount(ABMultiValueRef multiValue)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    return m ? static_cast<CFIndex>(m->entries.size()) : 0;
}

CFIndex ABMultiValueIndexForIdentifier(ABMultiValueRef multiValue, CFStringRef identifier)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    if (!m || !as<QDStringObj>(identifier))
        return -1;
    if (m->entries.size() > QDMultiValueObj::kIndexed) {
        if (m->byIdentifier.empty())
            for (std::size_t i = 0; i < m->entries.size(); ++i)
                m->byIdentifier.emplace(m->entries[i].identifier, i);
        auto found = m->byIdentifier.find(identifier);
        // A match by address is certain, because the entry's reference keeps its identifier alive
        // and no other string can take that address.
        if (found != m->byIdentifier.end()) return static_cast<CFIndex>(found->second);
    } else {
        for (std::size_t i = 0; i < m->entries.size(); ++i)
            if (m->entries[i].identifier == identifier) return static_cast<CFIndex>(i);
    }
    // Reached when the caller's string is not the stored object itself. One with the same text,
    // for instance rebuilt from saved data, is still found, at the cost of a walk over the list.
    for (std::size_t i = 0; i < m->entries.size(); ++i)
        if (CFStringCompare(m->entries[i].identifier, identifier, 0) == kCFCompareEqualTo)
            return static_cast<CFIndex>(i);
    return -1;
}

CFTypeRef ABMultiValueCopyValueAtIndex(ABMultiValueRef multiValue, CFIndex index)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    const auto *e = m ? m->at(index) : nullptr;
    return e ? CFRetain(e->value) : nullptr;
}

CFStringRef ABMultiValueCopyLabelAtIndex(ABMultiValueRef multiValue, CFIndex index)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    const auto *e = m ? m->at(index) : nullptr;
    // Null both for an index out of range and for an entry without a label; ABMultiValueCount
    // tells the two apart.
    return e && e->label ? static_cast<CFStringRef>(CFRetain(e->label)) : nullptr;
}

CFStringRef ABMultiValueCopyIdentifierAtIndex(ABMultiValueRef multiValue, CFIndex index)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    const auto *e = m ? m->at(index) : nullptr;
    return e ? static_cast<CFStringRef>(CFRetain(e->identifier)) : nullptr;
}

}  // extern "C"
