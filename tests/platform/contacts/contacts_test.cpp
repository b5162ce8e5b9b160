// Person records and multi-values: lookups, bounds and ownership.
#include "foundation_helpers.h"

#include "plugin/ABServices.h"
#include "qd/object.h"

#include <gtest/gtest.h>

#include <set>

using qdtest::utf8;

namespace {

TEST(Contacts, PhoneListLookupsAndOwnership)
{
    // Taken before the first object is made and compared at the end, so a missing or an extra
    // release in the test or the library shows as a difference.
    const long live = qd::liveObjectCount();
    ABPersonRef person = ABPersonCreate();
    ABMutableMultiValueRef phones = ABMultiValueCreateMutable();
    CFStringRef work = CFStringCreateWithCString(nullptr, "+49 30 1234", kCFStringEncodingUTF8);
    CFStringRef mobile = CFStringCreateWithCString(nullptr, "0171 555", kCFStringEncodingUTF8);
    CFStringRef workId = nullptr, mobileId = nullptr;
    // The returned identifiers are lent: the test never releases them. They are still read after
    // phones is released, which relies on the person keeping the list's contents alive.
    ASSERT_TRUE(ABMultiValueAdd(phones, work, kABPhoneWorkLabel, &workId));
    ASSERT_TRUE(ABMultiValueAdd(phones, mobile, kABPhoneMobileLabel, &mobileId));
    // The same value may be added twice. It becomes an entry of its own, which the count of 3
    // below includes.
    ASSERT_TRUE(ABMultiValueAdd(phones, mobile, nullptr, nullptr));
    CFRelease(work);
    CFRelease(mobile);
    ASSERT_TRUE(ABRecordSetValue(person, kABPhoneProperty, phones));
    CFRelease(phones);
    ASSERT_NE(workId, nullptr);
    ASSERT_NE(mobileId, nullptr);
    EXPECT_NE(CFStringCompare(workId, mobileId, 0), kCFCompareEqualTo);

    // What the selection does: copy the list, find the value, copy it, release both.
    for (int round = 0; round < 3; ++round) {
        // Repeated, because releasing the copied list must leave the person's own list usable for
        // the next round.
        auto list = static_cast<ABMultiValueRef>(ABRecordCopyValue(person, kABPhoneProperty));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(ABMultiValueCount(list), 3);
        // A new string with the same text, so the lookup has to compare contents and not pointers.
        CFStringRef probe = CFStringCreateWithCString(nullptr, utf8(mobileId).c_str(), kCFStringEncodingUTF8);
        CFIndex index = ABMultiValueIndexForIdentifier(list, probe);
        CFRelease(probe);
        EXPECT_EQ(index, 1);
        auto value = static_cast<CFStringRef>(ABMultiValueCopyValueAtIndex(list, index));
        EXPECT_EQ(utf8(value), "0171 555");
        CFStringRef label = ABMultiValueCopyLabelAtIndex(list, index);
        // Compares pointers: the label comes back as the constant itself. It is released below all
        // the same, because a Copy function hands over a reference.
        EXPECT_EQ(label, kABPhoneMobileLabel);
        CFStringRef id = ABMultiValueCopyIdentifierAtIndex(list, 0);
        EXPECT_EQ(CFStringCompare(id, workId, 0), kCFCompareEqualTo);
        EXPECT_EQ(ABMultiValueCopyLabelAtIndex(list, 2), nullptr) << "added without a label";
        CFRelease(id);
        CFRelease(label);
        CFRelease(value);
        CFRelease(list);
    }
    CFRelease(person);
    EXPECT_EQ(qd::liveObjectCount(), live);
}

TEST(Contacts, OutOfRangeUnknownAndNull)
{
    ABMutableMultiValueRef phones = ABMultiValueCreateMutable();
    ASSERT_TRUE(ABMultiValueAdd(phones, CFSTR("1"), kABPhoneHomeLabel, nullptr));
    // The list has one entry, so only index 0 is valid. 1 << 40 has its low 32 bits all zero: an
    // index cut down to 32 bits would become 0 and wrongly find the entry.
    for (CFIndex index : {CFIndex(-1), CFIndex(1), CFIndex(1) << 40}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(ABMultiValueCopyValueAtIndex(phones, index), nullptr);
        EXPECT_EQ(ABMultiValueCopyLabelAtIndex(phones, index), nullptr);
        EXPECT_EQ(ABMultiValueCopyIdentifierAtIndex(phones, index), nullptr);
    }
    // Not found is -1, since 0 is a valid index.
    EXPECT_EQ(ABMultiValueIndexForIdentifier(phones, CFSTR("no such identifier")), -1);
    EXPECT_EQ(ABMultiValueIndexForIdentifier(phones, nullptr), -1);
    EXPECT_EQ(ABMultiValueIndexForIdentifier(nullptr, CFSTR("x")), -1);
    EXPECT_EQ(ABMultiValueCount(nullptr), 0);
    EXPECT_EQ(ABMultiValueCopyValueAtIndex(nullptr, 0), nullptr);
    EXPECT_FALSE(ABMultiValueAdd(nullptr, CFSTR("1"), nullptr, nullptr));
    EXPECT_FALSE(ABMultiValueAdd(phones, nullptr, nullptr, nullptr));

    ABPersonRef person = ABPersonCreate();
    EXPECT_EQ(ABRecordCopyValue(person, kABPhoneProperty), nullptr) << "no phone list yet";
    EXPECT_EQ(ABRecordCopyValue(nullptr, kABPhoneProperty), nullptr);
    EXPECT_EQ(ABRecordCopyValue(person, nullptr), nullptr);
    EXPECT_FALSE(ABRecordSetValue(person, kABPhoneProperty, nullptr));
    EXPECT_FALSE(ABRecordSetValue(nullptr, kABPhoneProperty, phones));
    // A record is not a multi-value, nor the other way round.
    EXPECT_EQ(ABMultiValueCount(reinterpret_cast<ABMultiValueRef>(person)), 0);
    EXPECT_EQ(ABRecordCopyValue(reinterpret_cast<ABRecordRef>(phones), kABPhoneProperty), nullptr);
    CFRelease(person);
    CFRelease(phones);
}

TEST(Contacts, IdentifiersAreUniqueAndConstantsDistinct)
{
    ABMutableMultiValueRef phones = ABMultiValueCreateMutable();
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        CFStringRef id = nullptr;
        // Value and label are the same each time, so the identifier cannot be derived from them
        // alone.
        ASSERT_TRUE(ABMultiValueAdd(phones, CFSTR("1"), kABPhoneMainLabel, &id));
        ids.insert(utf8(id));
    }
    EXPECT_EQ(ids.size(), 100u);
    CFRelease(phones);

    // Collects the texts and not the pointers: two separate constants with equal text would pass
    // as different objects, but here they would bring the count below 12.
    std::set<std::string> texts;
    for (CFStringRef s : {kABPhoneProperty, kABFirstNameProperty, kABLastNameProperty, kABOrganizationProperty,
                          kABPhoneWorkLabel, kABPhoneHomeLabel, kABPhoneMobileLabel, kABPhoneMainLabel,
                          kABPhoneWorkFAXLabel, kABPhoneHomeFAXLabel, kABPhonePagerLabel, kABOtherLabel})
        texts.insert(utf8(s));
    EXPECT_EQ(texts.size(), 12u);
}

}  // namespace
