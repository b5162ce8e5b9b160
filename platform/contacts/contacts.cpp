// Person records and multi-values: the host's record API.
#include "../foundation/internal.h"

#include "plugin/ABServices.h"

#include <atomic>
#include <cstdio>
#include <random>

using qd::as;

extern "C" {
const CFStringRef kABPhoneProperty = QDConstantString("Phone");
const CFStringRef kABFirstNameProperty = QDConstantString("FirstName");
const CFStringRef kABLastNameProperty = QDConstantString("LastName");
const CFStringRef kABOrganizationProperty = QDConstantString("Organization");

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
CFStringRef newIdentifier()
{
    static const std::uint64_t prefix = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = ++counter;
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(prefix >> 32),
                  static_cast<unsigned>((prefix >> 16) & 0xFFFF), static_cast<unsigned>(prefix & 0xFFFF),
                  static_cast<unsigned>((n >> 48) & 0xFFFF),
                  static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFULL));
    return qd::detail::newAsciiString(text);
}

}  // namespace

extern "C" {

ABPersonRef ABPersonCreate(void) { return new QDRecordObj(); }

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
    CFStringRef id = newIdentifier();
    m->entries.push_back({CFRetain(value), static_cast<CFStringRef>(label ? CFRetain(label) : nullptr), id});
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
    return e && e->label ? static_cast<CFStringRef>(CFRetain(e->label)) : nullptr;
}

CFStringRef ABMultiValueCopyIdentifierAtIndex(ABMultiValueRef multiValue, CFIndex index)
{
    const QDMultiValueObj *m = as<QDMultiValueObj>(multiValue);
    const auto *e = m ? m->at(index) : nullptr;
    return e ? static_cast<CFStringRef>(CFRetain(e->identifier)) : nullptr;
}

}  // extern "C"
