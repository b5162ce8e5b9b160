// Objects, strings, transforms, dictionaries, numbers, identifiers, locale
// and the call log.
#include "foundation_helpers.h"

#include "qd/calls.h"
#include "qd/object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using qd::Ref;
using qdtest::utf8;

namespace {

// Gives a new string that the caller must release, or null when the bytes are not valid UTF-8.
// Text ends at its first NUL.
CFStringRef make(const char *text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(Objects, ConstantsAreImmortalAndNullIsIgnored)
{
    // CFSTR constants do not count as live objects, so the number must be the same after all the
    // calls on constants below.
    const long live = qd::liveObjectCount();
    CFStringRef a = CFSTR("Dial with Quilldial");
    // The same literal text gives the same object, which is why constants may be compared by
    // address.
    EXPECT_EQ(a, CFSTR("Dial with Quilldial"));
    // Three releases without a retain would destroy an ordinary object. On a constant they have no
    // effect, and the text is read again below to show it.
    for (int i = 0; i < 3; ++i)
        CFRelease(a);
    CFRelease(kCFBooleanTrue);
    CFRelease(kCFLocaleCountryCode);
    CFRelease(nullptr);
    EXPECT_EQ(utf8(a), "Dial with Quilldial");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(qd::liveObjectCount(), live);

    // An ordinary string for contrast: it counts as live, starts with one reference, and
    // disappears with the release that matches its creation.
    CFStringRef s = make("x");
    EXPECT_EQ(qd::liveObjectCount(), live + 1);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRetain(s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    CFRelease(s);
    EXPECT_EQ(qd::liveObjectCount(), live);
    EXPECT_EQ(CFGetTypeID(a), CFStringGetTypeID());
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(Strings, LengthAndCharactersAreUtf16Units)
{
    // Eight bytes of UTF-8 become four units, because the last character lies above U+FFFF and
    // takes a surrogate pair. 1F600 less 10000 is F600, whose upper ten bits give D83D and lower
    // ten bits DE00.
    Ref<CFStringRef> s(make("a\xE2\x82\xAC\xF0\x9F\x98\x80"));  // a, euro sign, U+1F600
    ASSERT_TRUE(s);
    EXPECT_EQ(CFStringGetLength(s.get()), 4);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 0), u'a');
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 1), 0x20AC);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 2), 0xD83D);
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 3), 0xDE00);
    // An index equal to the length is out of range and reads as 0 instead of touching memory past
    // the text.
    EXPECT_EQ(CFStringGetCharacterAtIndex(s.get(), 4), 0);
    EXPECT_EQ(utf8(s.get()), "a\xE2\x82\xAC\xF0\x9F\x98\x80");

    // Invalid UTF-8, and non-ASCII bytes under the ASCII encoding, make no string.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "a\xC3", kCFStringEncodingUTF8), nullptr);
    // These bytes would encode the surrogate U+D800, which UTF-8 does not allow on its own.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
}

TEST(Strings, GetCStringToAscii)
{
    struct Case {
        std::string text;
        // The size includes the terminating NUL: 62 digits fit in 63 bytes and 63 digits do not.
        // For the same reason a character of two UTF-8 bytes needs three.
        CFIndex bufferSize;
        CFStringEncoding encoding;
        bool ok;
        // On failure the buffer must hold an empty string, never a shortened number. Some literals
        // are split because a hexadecimal escape would otherwise take in the digits after it.
        std::string expected;
    } cases[] = {
        {repeat('7', 62), 63, kCFStringEncodingASCII, true, repeat('7', 62)},  // exactly size - 1
        {repeat('7', 63), 63, kCFStringEncodingASCII, false, ""},            // one more
        {"123456", 7, kCFStringEncodingASCII, true, "123456"},
        {"1234567", 7, kCFStringEncodingASCII, false, ""},
        {"+49\xC2\xA0" "30", 63, kCFStringEncodingASCII, false, ""},  // no-break space
        {"\xEF\xBC\x94\xEF\xBC\x99", 63, kCFStringEncodingASCII, false, ""},  // full-width 4 9
        {"+49\xC2\xA0" "30", 63, kCFStringEncodingUTF8, true, "+49\xC2\xA0" "30"},
        {"\xC3\xA9", 2, kCFStringEncodingUTF8, false, ""},  // two bytes do not fit in 1
        {"", 1, kCFStringEncodingASCII, true, ""},
        {"x", 1, kCFStringEncodingASCII, false, ""},
        {"abc", 10, 0x1234, false, ""},  // unknown encoding
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.bufferSize));
        Ref<CFStringRef> s(make(c.text.c_str()));
        ASSERT_TRUE(s);
        char buffer[80];
        // The filler makes every write visible. The buffer is larger than any bufferSize in the
        // table, so the bytes behind the limit can be checked.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(CFStringGetCString(s.get(), buffer, c.bufferSize, c.encoding), c.ok);
        EXPECT_STREQ(buffer, c.expected.c_str());
        for (std::size_t i = static_cast<std::size_t>(c.bufferSize); i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'Z') << "written beyond bufferSize at " << i;
    }

    char untouched = 'Z';
    Ref<CFStringRef> s(make("x"));
    // With size 0 there is no room even for the terminator, so nothing at all may be written.
    EXPECT_FALSE(CFStringGetCString(s.get(), &untouched, 0, kCFStringEncodingASCII));
    EXPECT_EQ(untouched, 'Z');
    char buffer[4] = "abc";
    // A null string fails like any other, and because the buffer has room it is emptied, so the
    // old "abc" cannot be taken for a result.
    EXPECT_FALSE(CFStringGetCString(nullptr, buffer, 4, kCFStringEncodingASCII));
    EXPECT_STREQ(buffer, "");
}

TEST(Strings, GetBytesWithLossByte)
{
    // "1", no-break space, "2", euro sign, U+1F600 (two units), "3"
    Ref<CFStringRef> s(make("1\xC2\xA0" "2\xE2\x82\xAC\xF0\x9F\x98\x80" "3"));
    ASSERT_EQ(CFStringGetLength(s.get()), 7);
    const CFRange all = CFRangeMake(0, 7);
    struct Case {
        const char *name;
        CFRange range;
        CFStringEncoding encoding;
        // The byte written for each unit the encoding cannot express. Zero means no replacement:
        // conversion stops at the first such unit, so only "1" comes out of the whole string in
        // ASCII.
        UInt8 loss;
        CFIndex maxLen;
        // Counts UTF-16 units taken from the string, while the bytes used are counted separately.
        // In UTF-8 with room for 8 bytes, the first four units fill 7; the next character needs 4
        // more and is not split, so the result is 4 units and 7 bytes.
        CFIndex converted;
        std::string bytes;
    } cases[] = {
        {"loss byte replaces", all, kCFStringEncodingASCII, '?', 80, 7, "1?2???3"},
        {"zero stops", all, kCFStringEncodingASCII, 0, 80, 1, "1"},
        {"buffer limit", all, kCFStringEncodingASCII, '?', 3, 3, "1?2"},
        {"sub-range", CFRangeMake(2, 1), kCFStringEncodingASCII, 0, 80, 1, "2"},
        {"utf-8 whole", all, kCFStringEncodingUTF8, 0, 80, 7, "1\xC2\xA0" "2\xE2\x82\xAC\xF0\x9F\x98\x80" "3"},
        {"utf-8 no split", all, kCFStringEncodingUTF8, 0, 8, 4, "1\xC2\xA0" "2\xE2\x82\xAC"},
        {"lone surrogate", CFRangeMake(4, 1), kCFStringEncodingUTF8, '?', 80, 1, "?"},
        {"bad range", CFRangeMake(5, 3), kCFStringEncodingASCII, '?', 80, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UInt8 buffer[80];
        std::memset(buffer, 'Z', sizeof buffer);
        // Starts at -1 so that the rejected range is seen to store a 0. The value is also used as
        // a length below and must have been written.
        CFIndex used = -1;
        EXPECT_EQ(CFStringGetBytes(s.get(), c.range, c.encoding, c.loss, false, buffer, c.maxLen, &used),
                  c.converted);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), static_cast<std::size_t>(used)), c.bytes);
        for (std::size_t i = static_cast<std::size_t>(used); i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'Z') << "written beyond the bytes used at " << i;
        // Measuring without a buffer gives the same figures with no limit.
        CFIndex measured = -1;
        CFIndex n = CFStringGetBytes(s.get(), c.range, c.encoding, c.loss, false, nullptr, 0, &measured);
        // A measuring call knows no limit, so its figures can match only where the limit of 80 did
        // not cut the conversion short.
        if (c.maxLen == 80) {
            EXPECT_EQ(n, c.converted);
            EXPECT_EQ(measured, used);
        }
    }
}

TEST(Strings, Compare)
{
    struct Case {
        const char *a, *b;
        CFOptionFlags options;
        // Without the case option the code units decide: D is 44 and d is 64 in hexadecimal, so
        // "DE" comes before "de". A string that is the beginning of a longer one is the lesser.
        // Case folding must reach beyond ASCII, as the pair of accented letters shows.
        CFComparisonResult expected;
    } cases[] = {
        {"DE", "de", kCFCompareCaseInsensitive, kCFCompareEqualTo},
        {"DE", "de", 0, kCFCompareLessThan},
        {"de", "de", 0, kCFCompareEqualTo},
        {"US", "USA", kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"USA", "us", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
        {"\xC3\x84" "X", "\xC3\xA4x", kCFCompareCaseInsensitive, kCFCompareEqualTo},  // Ä / ä
        {"\xC3\x84", "\xC3\xA4", 0, kCFCompareLessThan},
        {"a", "b", kCFCompareCaseInsensitive, kCFCompareLessThan},
        {"", "", 0, kCFCompareEqualTo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Ref<CFStringRef> a(make(c.a)), b(make(c.b));
        EXPECT_EQ(CFStringCompare(a.get(), b.get(), c.options), c.expected);
    }
    // A null second string does not crash and does not count as equal; the existing string ranks
    // above it.
    EXPECT_EQ(CFStringCompare(CFSTR("DE"), nullptr, kCFCompareCaseInsensitive), kCFCompareGreaterThan);
}

TEST(Strings, Transforms)
{
    struct Case {
        const char *name;
        const char *in;
        CFStringRef transform;
        const char *out;
    } cases[] = {
        {"arabic-indic digits", "\xD9\xA0\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9",
         kCFStringTransformToLatin, "0123456789"},
        {"extended arabic-indic", "+\xDB\xB4\xDB\xB9", kCFStringTransformToLatin, "+49"},
        {"devanagari digits", "\xE0\xA5\xA7\xE0\xA5\xA8\xE0\xA5\xA9", kCFStringTransformToLatin, "123"},
        {"full-width digits to latin", "\xEF\xBC\x94\xEF\xBC\x99", kCFStringTransformToLatin, "49"},
        {"cyrillic to latin", "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", kCFStringTransformToLatin, "Moskva"},
        {"full-width plus and digits", "\xEF\xBC\x8B\xEF\xBC\x94\xEF\xBC\x99 30", kCFStringTransformFullwidthHalfwidth,
         "+49 30"},
        {"ascii untouched", "+49 (0)30-1234", kCFStringTransformToLatin, "+49 (0)30-1234"},
        {"accents removed", "extensi\xC3\xB3n ramal extens\xC3\xA3o", kCFStringTransformStripCombiningMarks,
         "extension ramal extensao"},
        {"a decomposed accent removed", "extensio\xCC\x81n", kCFStringTransformStripCombiningMarks, "extension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ref<CFStringRef> src(make(c.in));
        ASSERT_TRUE(src);
        // Transforms change the string in place, so each case works on a mutable copy. The maximum
        // length of 0 sets no limit.
        Ref<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, src.get()));
        EXPECT_TRUE(CFStringTransform(m.get(), nullptr, c.transform, false));
        EXPECT_EQ(utf8(m.get()), c.out);
        EXPECT_EQ(utf8(src.get()), c.in) << "the copy is separate from its source";
    }

    // A range: only its characters change, and its length becomes the new one.
    Ref<CFStringRef> src(make("\xEF\xBC\x91-\xEF\xBC\x92"));  // full-width 1, '-', full-width 2
    Ref<CFMutableStringRef> m(CFStringCreateMutableCopy(nullptr, 0, src.get()));
    // The unit at index 2 is the second full-width digit. The first one must stay full-width,
    // which shows that the transform keeps to the range.
    CFRange r = CFRangeMake(2, 1);
    EXPECT_TRUE(CFStringTransform(m.get(), &r, kCFStringTransformFullwidthHalfwidth, false));
    EXPECT_EQ(utf8(m.get()), "\xEF\xBC\x91-2");
    EXPECT_EQ(r.length, 1);

    // Refused: an immutable string, an unknown transform, the reverse direction.
    CFMutableStringRef immutable = const_cast<CFMutableStringRef>(src.get());
    // The cast only satisfies the type system. The object itself knows that it is immutable, and
    // the call must refuse it.
    EXPECT_FALSE(CFStringTransform(immutable, nullptr, kCFStringTransformToLatin, false));
    EXPECT_FALSE(CFStringTransform(m.get(), nullptr, CFSTR("Any-Nothing"), false));
    EXPECT_FALSE(CFStringTransform(m.get(), nullptr, kCFStringTransformToLatin, true));
    EXPECT_FALSE(CFStringTransform(nullptr, nullptr, kCFStringTransformToLatin, false));
}

TEST(Dictionaries, KeepOrderAndFindByContent)
{
    const long live = qd::liveObjectCount();
    {
        Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
        // Enough keys to pass from scanning to the hash index, in no sorted order.
        std::vector<std::string> order;
        // 37 and 200 share no factor, so the formula gives each number from 0 to 199 exactly once,
        // starting 0, 37, 74, 111, 148, 185, 22. The keys are unique but neither sorted nor
        // reversed.
        for (int i = 0; i < 200; ++i)
            order.push_back("k" + std::to_string((i * 37) % 200));
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Key and number lose their local references at the end of each pass, so the
            // dictionary has to hold its own for the later checks to work.
            Ref<CFStringRef> k(make(order[i].c_str()));
            int32_t v = static_cast<int32_t>(i);
            Ref<CFNumberRef> n(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
            CFDictionaryAddValue(d.get(), k.get(), n.get());
        }
        // An ASSERT, because the calls below fill vectors of exactly 200 slots.
        ASSERT_EQ(CFDictionaryGetCount(d.get()), 200);

        std::vector<const void *> keys(200), values(200);
        CFDictionaryGetKeysAndValues(d.get(), keys.data(), values.data());
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(utf8(static_cast<CFStringRef>(keys[i])), order[i]);
            int32_t v = -1;
            CFNumberGetValue(static_cast<CFNumberRef>(values[i]), kCFNumberSInt32Type, &v);
            ASSERT_EQ(v, static_cast<int32_t>(i));
        }
        std::vector<const void *> onlyValues(200);
        // Either output array may be null when only the other is wanted.
        CFDictionaryGetKeysAndValues(d.get(), nullptr, onlyValues.data());
        EXPECT_EQ(onlyValues, values);

        // A different object with the same text finds the entry.
        for (std::size_t i = 0; i < order.size(); ++i) {
            Ref<CFStringRef> probe(make(order[i].c_str()));
            ASSERT_EQ(CFDictionaryGetValue(d.get(), probe.get()), values[i]) << order[i];
        }
        EXPECT_EQ(CFDictionaryGetValue(d.get(), CFSTR("k200")), nullptr);
        EXPECT_EQ(CFDictionaryGetValue(d.get(), CFSTR("K1")), nullptr);

        // Add keeps the first value, Set replaces it in place.
        CFDictionaryAddValue(d.get(), CFSTR("k0"), CFSTR("added"));
        // k0 was the first key added, so its number is values[0]. Comparing the pointers shows
        // that Add left the stored object alone.
        EXPECT_EQ(CFDictionaryGetValue(d.get(), CFSTR("k0")), values[0]);
        // Replacing drops the dictionary's reference to the old number, the only one left.
        // values[0] must not be followed after this until the arrays are filled again.
        CFDictionarySetValue(d.get(), CFSTR("k0"), CFSTR("set"));
        EXPECT_EQ(CFDictionaryGetValue(d.get(), CFSTR("k0")), CFSTR("set"));
        EXPECT_EQ(CFDictionaryGetCount(d.get()), 200);
        CFDictionaryGetKeysAndValues(d.get(), keys.data(), values.data());
        EXPECT_EQ(utf8(static_cast<CFStringRef>(keys[0])), "k0");
    }
    // The inner block ends before this check, so the dictionary and the local references are
    // already gone when the objects are counted.
    EXPECT_EQ(qd::liveObjectCount(), live) << "keys and values are released with the dictionary";
}

TEST(Dictionaries, RetainValuesAndCompareOtherKeysByIdentity)
{
    Ref<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(nullptr, 4, nullptr, nullptr));
    int32_t one = 1;
    CFNumberRef key = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFNumberRef sameValue = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    CFStringRef value = make("kept");
    CFDictionaryAddValue(d.get(), key, value);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(value);  // the dictionary's reference keeps it
    EXPECT_EQ(utf8(static_cast<CFStringRef>(CFDictionaryGetValue(d.get(), key))), "kept");
    // Both numbers are 1, but only strings are matched by content. Any other key is found only
    // through the very object it was stored with.
    EXPECT_EQ(CFDictionaryGetValue(d.get(), sameValue), nullptr);
    CFRelease(key);
    CFRelease(sameValue);

    // Null arguments do nothing.
    CFDictionaryAddValue(d.get(), nullptr, CFSTR("x"));
    CFDictionarySetValue(d.get(), CFSTR("x"), nullptr);
    CFDictionaryAddValue(nullptr, CFSTR("x"), CFSTR("x"));
    // Only the first entry exists: a null key, a null value and a null dictionary all leave things
    // as they were.
    EXPECT_EQ(CFDictionaryGetCount(d.get()), 1);
    EXPECT_EQ(CFDictionaryGetValue(nullptr, CFSTR("x")), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(nullptr), 0);
}

TEST(Numbers, CreateAndConvert)
{
    int8_t i8 = -7;
    int16_t i16 = 300;
    int32_t i32 = -123456;
    int64_t i64 = 1LL << 40;
    double f = 2.5;
    Ref<CFNumberRef> n8(CFNumberCreate(nullptr, kCFNumberSInt8Type, &i8));
    Ref<CFNumberRef> n16(CFNumberCreate(nullptr, kCFNumberSInt16Type, &i16));
    Ref<CFNumberRef> n32(CFNumberCreate(nullptr, kCFNumberSInt32Type, &i32));
    Ref<CFNumberRef> n64(CFNumberCreate(nullptr, kCFNumberSInt64Type, &i64));
    Ref<CFNumberRef> nf(CFNumberCreate(nullptr, kCFNumberFloat64Type, &f));
    EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &i32), nullptr);
    EXPECT_EQ(CFGetTypeID(n32.get()), CFNumberGetTypeID());

    int64_t w = 0;
    EXPECT_TRUE(CFNumberGetValue(n8.get(), kCFNumberSInt64Type, &w));
    EXPECT_EQ(w, -7);
    int32_t v = 0;
    EXPECT_TRUE(CFNumberGetValue(n32.get(), kCFNumberSInt32Type, &v));
    EXPECT_EQ(v, -123456);
    int8_t s8 = 0;
    // A conversion that loses something returns false and still stores the nearest value it can:
    // 300 becomes 127, the largest 8-bit number. Callers must check the result, not the output.
    EXPECT_FALSE(CFNumberGetValue(n16.get(), kCFNumberSInt8Type, &s8)) << "300 does not fit";
    EXPECT_EQ(s8, 127);
    // 2 to the power of 40 is beyond 32 bits and is held at the maximum.
    EXPECT_FALSE(CFNumberGetValue(n64.get(), kCFNumberSInt32Type, &v));
    EXPECT_EQ(v, INT32_MAX);
    // A lost fraction is reported like an overflow, and the stored value is cut toward zero.
    EXPECT_FALSE(CFNumberGetValue(nf.get(), kCFNumberSInt32Type, &v)) << "2.5 loses its fraction";
    EXPECT_EQ(v, 2);
    double d = 0;
    EXPECT_TRUE(CFNumberGetValue(n16.get(), kCFNumberFloat64Type, &d));
    EXPECT_EQ(d, 300.0);
    EXPECT_FALSE(CFNumberGetValue(n16.get(), static_cast<CFNumberType>(99), &d));
}

TEST(Numbers, PlannedFaultFailsTheNthCreate)
{
    qd::calls::reset();
    // The second call by this name is to fail; the last argument is the nonzero code that makes it
    // do so. The reset before it makes the count start from zero.
    qd::calls::planFault("CFNumberCreate", 2, 1);
    int32_t v = 5;
    Ref<CFNumberRef> first(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    CFNumberRef second = CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
    Ref<CFNumberRef> third(CFNumberCreate(nullptr, kCFNumberSInt32Type, &v));
    // Done before the checks, so that the plan is gone whatever they find and cannot reach a later
    // test.
    qd::calls::reset();
    EXPECT_TRUE(first);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(third);
}

TEST(Identifiers, SameBytesSameConstantObject)
{
    const long live = qd::liveObjectCount();
    CFUUIDRef a = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9d, 0xc7, 0xb7, 0x80, 0x9e, 0xc0, 0x11, 0xd4, 0xa5,
                                                 0x4f, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61);
    CFUUIDRef b = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9d, 0xc7, 0xb7, 0x80, 0x9e, 0xc0, 0x11, 0xd4, 0xa5,
                                                 0x4f, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61);
    // Only the last byte differs, so a comparison that stopped early would wrongly give the first
    // object again.
    CFUUIDRef c = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x9d, 0xc7, 0xb7, 0x80, 0x9e, 0xc0, 0x11, 0xd4, 0xa5,
                                                 0x4f, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x62);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The identifier is a constant and ignores the release; it is read again right after.
    CFRelease(a);
    CFUUIDBytes bytes = CFUUIDGetUUIDBytes(a);
    EXPECT_EQ(bytes.byte0, 0x9d);
    EXPECT_EQ(bytes.byte15, 0x61);
    EXPECT_TRUE(CFUUIDBytesEqual(bytes, CFUUIDGetUUIDBytes(b)));
    EXPECT_FALSE(CFUUIDBytesEqual(bytes, CFUUIDGetUUIDBytes(c)));
    EXPECT_EQ(CFGetTypeID(a), CFUUIDGetTypeID());
    EXPECT_EQ(qd::liveObjectCount(), live);
}

TEST(Locale, CountryCodeFromTheEnvironment)
{
    struct Case {
        // Listed in order of precedence. An empty value counts as unset and passes the choice on,
        // so "" with en_GB gives GB. "C" is a real setting that names no territory, so it ends the
        // search with no country.
        const char *lcAll, *lcTelephone, *lang;
        const char *country;  // null: none
    } cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", "DE"},
        {nullptr, nullptr, "de_DE@euro", "DE"},
        {nullptr, nullptr, "de_de.utf8", "DE"},
        {nullptr, nullptr, "sr_RS.UTF-8@latin", "RS"},
        {nullptr, nullptr, "C", nullptr},
        {nullptr, nullptr, "POSIX", nullptr},
        {nullptr, nullptr, "C.UTF-8", nullptr},
        {nullptr, nullptr, "", nullptr},
        {nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, "de", nullptr},
        {"fr_FR.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8", "FR"},
        {"", "en_GB.UTF-8", "de_DE.UTF-8", "GB"},
        {"", "", "en_US.UTF-8", "US"},
        {"C", "en_GB.UTF-8", "de_DE.UTF-8", nullptr},  // LC_ALL wins even without a territory
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " + (c.lcTelephone ? c.lcTelephone : "-") + " / " +
                     (c.lang ? c.lang : "-"));
        qdtest::Env env;
        // Each case starts from a cleared locale, so a variable the table does not mention cannot
        // supply a country.
        env.clearLocale();
        env.set("LC_ALL", c.lcAll);
        env.set("LC_TELEPHONE", c.lcTelephone);
        env.set("LANG", c.lang);
        const long live = qd::liveObjectCount();
        CFLocaleRef locale = CFLocaleCopyCurrent();
        ASSERT_NE(locale, nullptr);
        // The code belongs to the locale and must be read before the locale is released.
        CFTypeRef code = CFLocaleGetValue(locale, kCFLocaleCountryCode);
        if (c.country) {
            ASSERT_EQ(CFGetTypeID(code), CFStringGetTypeID());
            EXPECT_EQ(utf8(static_cast<CFStringRef>(code)), c.country);
        } else {
            EXPECT_EQ(code, nullptr);
        }
        EXPECT_EQ(CFLocaleGetValue(locale, CFSTR("other key")), nullptr);
        CFRelease(locale);
        EXPECT_EQ(qd::liveObjectCount(), live);
    }
}

TEST(Calls, CountsOnlyWhileActiveAndLogsInOrder)
{
    qd::calls::reset();
    qd::calls::setRecording(false);
    EXPECT_FALSE(qd::calls::enter("A"));
    // With recording off and no fault planned, a call leaves no trace at all.
    EXPECT_TRUE(qd::calls::log().empty());

    qd::calls::setRecording(true);
    // Calls are counted per name: the second B is the third call overall, and it is the one that
    // returns this code.
    qd::calls::planFault("B", 2, 0xe00002c0);
    EXPECT_FALSE(qd::calls::enter("A"));
    EXPECT_FALSE(qd::calls::enter("B"));
    EXPECT_EQ(qd::calls::enter("B"), 0xe00002c0u);
    EXPECT_FALSE(qd::calls::enter("B")) << "a fault fires on its call only";
    EXPECT_EQ(qd::calls::log(), (std::vector<std::string>{"A", "B", "B", "B"}));

    qd::calls::reset();
    EXPECT_TRUE(qd::calls::log().empty());
    // Recording itself survives a reset; only the log, the counts and the plans are cleared, which
    // is why the threads below are recorded without switching it on again.
    EXPECT_FALSE(qd::calls::enter("B")) << "reset forgets the plan";

    // Two threads at once: every call is counted.
    qd::calls::reset();
    // Two threads make 2000 calls each. If the log or the counter were updated without protection,
    // entries could be lost and the total would fall short of 4000.
    auto worker = [] {
        for (int i = 0; i < 2000; ++i)
            qd::calls::enter("T");
    };
    std::thread t1(worker), t2(worker);
    t1.join();
    t2.join();
    EXPECT_EQ(qd::calls::log().size(), 4000u);
    // Planned after the calls were made, yet the very next call hits it. The count therefore runs
    // from the reset and not from the moment of planning, and it too must stand at exactly 4000.
    qd::calls::planFault("T", 4001, 7);
    EXPECT_EQ(qd::calls::enter("T"), 7u);
    // Recording and the log are shared by the whole process, so both are put back for the tests
    // that run afterwards.
    qd::calls::setRecording(false);
    qd::calls::reset();
}

}  // namespace
