// The four action callbacks: property, the localized title, enabled, and the
// selection on contacts filled by hand (no USB backend: the bus is empty).
#include "plugin_lines.h"
#include "support.h"

#include "qd/bundle.h"
#include "qd/calls.h"
#include "qd/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace printed = qdtest::printed;

namespace {

// Checks the four action callbacks from outside: what each returns, prints, stores in
// dialNumCString and leaves referenced. The title tests open a fixture bundle, set LANGUAGE and
// compare the returned string. The selection tests build a Contact by hand, fill the dial buffer
// with a visible byte and go through select(), which runs actionSelected with the call log and
// standard output captured. Its answer, the printed lines and the buffer are then compared with a
// table row. The dial buffer and the settings are global, so they are set again before they
// matter.
const std::string fixtures = QD_PLUGIN_FIXTURES;

const std::string line1 = printed::kIddPrefix;
const std::string line2 = printed::kIddLocalCall;
const std::string line3 = printed::kAddingNdd;
const std::string tooLong = printed::kTooLong;
const std::string noPhones = printed::kNoPhoneNumbers;
const std::string notFound = printed::kNumberNotFound;

TEST(ActionProperty, IsThePhoneProperty)
{
    EXPECT_EQ(actionProperty(), kABPhoneProperty);
}

TEST(ActionEnabled, AlwaysTrue)
{
    ABPersonRef person = ABPersonCreate();
    EXPECT_EQ(actionEnabled(nullptr, nullptr), 1);
    EXPECT_EQ(actionEnabled(person, CFSTR("no such value")), 1);
    CFRelease(person);
}

class ActionTitle : public qdtest::PlatformTest {
protected:
    // The environment belongs to the whole process, so a language left set would reach the tests
    // that run after this one.
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        PlatformTest::TearDown();
    }
    // ASSERT_NE needs a function that returns void. A failure ends only this helper, and the test
    // goes on to its own checks.
    static void open(const char *bundle)
    {
        std::string error;
        ASSERT_NE(qd::openBundle(fixtures + "/" + bundle, &error), nullptr) << error;
    }
};

TEST_F(ActionTitle, LocalizedFromTheBundlesTables)
{
    open("Titles.bundle");
    struct {
        const char *language;
        std::string title;
    } rows[] = {
        {"en", "Call \"Quilldial\" \xE2\x86\x92 now"},  // UTF-8 table
        {"de", "Mit Quilldial w\xC3\xA4hlen"},          // UTF-16 table
        {"fr", "Call \"Quilldial\" \xE2\x86\x92 now"},  // none for fr: the development region's
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.language);
        setenv("LANGUAGE", row.language, 1);
        // Taken after the bundle is open, so only what the two title calls add is measured.
        long before = qd::liveObjectCount();
        CFStringRef first = actionTitle(nullptr, nullptr);
        // The second call must give the same text as the first, and each result is released
        // separately because the caller owns both.
        CFStringRef second = actionTitle(nullptr, nullptr);
        EXPECT_EQ(qdtest::text(first), row.title);
        EXPECT_EQ(qdtest::text(second), row.title);
        CFRelease(first);
        CFRelease(second);
        // Besides a leaked title, this catches any counted object that a call keeps back for the
        // next one.
        EXPECT_EQ(qd::liveObjectCount(), before);
    }
}

TEST_F(ActionTitle, FallsBackToTheKey)
{
    // LANGUAGE is a colon-separated list in order of preference, so the German title must win over
    // the English one.
    setenv("LANGUAGE", "de:en", 1);
    open("Titles.bundle");
    CFStringRef title = actionTitle(nullptr, nullptr);
    EXPECT_EQ(qdtest::text(title), "Mit Quilldial w\xC3\xA4hlen");
    CFRelease(title);

    // The bundle with this identifier is now one without the key; nothing
    // from the earlier lookup may be kept.
    open("Untitled.bundle");
    // The baseline is read again here because opening the second bundle may itself change the
    // number of live objects.
    long before = qd::liveObjectCount();
    title = actionTitle(nullptr, CFSTR("x"));
    EXPECT_EQ(qdtest::text(title), "Dial with Quilldial");
    CFRelease(title);
    EXPECT_EQ(qd::liveObjectCount(), before);
}

// A contact with the given phone values; identifiers in the same order.
struct Contact {
    // The one reference this struct keeps. The person holds the list and the list holds the
    // values, so releasing the person ends them all.
    ABPersonRef person = nullptr;
    ABMutableMultiValueRef phones = nullptr;  // held by the person
    std::vector<CFTypeRef> values;            // held by the list
    // Filled by ABMultiValueAdd and not released here, so use them only while the Contact lives.
    std::vector<CFStringRef> ids;

    explicit Contact(const std::vector<std::string> &texts)
    {
        std::vector<CFTypeRef> strings;
        for (const std::string &t : texts)
            strings.push_back(CFStringCreateWithCString(nullptr, t.c_str(), kCFStringEncodingUTF8));
        fill(strings);
    }
    // Empty tag that picks the constructor for ready-made values, such as a number where a string
    // is expected.
    struct Owned {};
    // Takes over the given values, of any type.
    Contact(Owned, const std::vector<CFTypeRef> &owned) { fill(owned); }

    // Ownership moves inwards: each value to the list, then the list to the person. Each object
    // ends with a single holder, which makes the counts from references() comparable.
    void fill(const std::vector<CFTypeRef> &owned)
    {
        person = ABPersonCreate();
        phones = ABMultiValueCreateMutable();
        for (CFTypeRef value : owned) {
            CFStringRef id = nullptr;
            ABMultiValueAdd(phones, value, kABPhoneWorkLabel, &id);
            values.push_back(value);
            ids.push_back(id);
            // The list has its own reference by now. Dropping ours leaves it the only holder,
            // though the pointer in values stays usable.
            CFRelease(value);
        }
        // Must come before the release below, which would otherwise free the list while phones
        // still points to it.
        ABRecordSetValue(person, kABPhoneProperty, phones);
        CFRelease(phones);
    }
    ~Contact() { CFRelease(person); }

    // References held on the list and on each value.
    std::vector<CFIndex> references() const
    {
        // The list's count comes first, then one for each value in order, so two snapshots can be
        // compared as whole vectors.
        std::vector<CFIndex> counts{CFGetRetainCount(phones)};
        for (CFTypeRef v : values)
            counts.push_back(CFGetRetainCount(v));
        return counts;
    }
};

class ActionSelected : public qdtest::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        qdtest::setSettings({});  // "00", "49", "0", no prefix
        // A nonzero fill shows which bytes the selection really wrote; on a zeroed buffer a
        // missing terminator would go unnoticed.
        std::memset(dialNumCString, 0x5A, sizeof dialNumCString);
    }

    // Selects the value, and tells whether the dial entry ran. Whatever the
    // selection copied from the contact must be given back.
    static bool select(ABPersonRef person, CFStringRef id, std::string *out, const Contact *contact = nullptr)
    {
        qd::calls::reset();
        qd::calls::setRecording(true);
        long before = qd::liveObjectCount();
        // Taken before the call. Without a contact both the snapshot and its comparison are
        // skipped.
        std::vector<CFIndex> references = contact ? contact->references() : std::vector<CFIndex>{};
        qdtest::StdoutCapture capture;
        actionSelected(person, id);
        *out = capture.finish();
        // Counts whole objects, while the comparison below finds an extra reference on an object
        // that lives on anyway.
        EXPECT_EQ(qd::liveObjectCount(), before) << "objects left behind by the selection";
        if (contact) {
            EXPECT_EQ(contact->references(), references) << "references left behind by the selection";
        }
        qd::calls::setRecording(false);
        std::vector<std::string> log = qd::calls::log();
        // The dial entry is recognised by IOMasterPort in the log. This works with an empty bus
        // and also for an empty dial string, where the buffer would tell nothing.
        return std::find(log.begin(), log.end(), "IOMasterPort") != log.end();
    }

    // Reads at most 64 bytes, so a buffer without a terminator gives a wrong string and not an
    // overrun.
    static std::string dialString() { return std::string(dialNumCString, strnlen(dialNumCString, 64)); }
    // Checks from the end of the string to the end of the buffer, so both the 0x5A fill and the
    // tail of a longer earlier number are found.
    static void expectZerosBehind()
    {
        for (size_t i = dialString().size(); i < sizeof dialNumCString; ++i)
            ASSERT_EQ(dialNumCString[i], 0) << "byte " << i;
    }
};

TEST_F(ActionSelected, ConvertsRewritesStoresAndDials)
{
    // "+49 30 " is 7 characters and the ones are 55, together 62, the longest value accepted here.
    // Its dial string is 3 + 55 = 58 characters.
    const std::string ascii62 = "+49 30 " + std::string(55, '1');
    const std::string marks = "\xE2\x80\xAA";  // U+202A, wraps numbers copied from phones
    const std::string endMarks = "\xE2\x80\xAC";
    std::string nbsp = "\xC2\xA0";
    std::string manySpaces;
    for (int i = 0; i < 100; ++i)
        manySpaces += nbsp;
    // With the settings "00", "49" and "0", "+49 30 1234" loses its own country code and gains the
    // trunk "0", giving "0301234". Some literals are split after a hex escape because the digits
    // that follow would otherwise be read as part of it.
    struct {
        const char *name;
        std::string value;
        std::string dial;
        std::string out;
    } rows[] = {
        {"plain", "+49 30 1234", "0301234", line1 + line2 + line3},
        {"62 ASCII characters are converted whole", ascii62, "030" + std::string(55, '1'), line1 + line2 + line3},
        {"no digits: an empty dial string, dialled", "( ) - /", "", ""},
        {"direction marks around a leading plus", marks + "+49 30 1234" + endMarks, "0301234", line1 + line2 + line3},
        {"non-breaking space and hyphen",
         "+49" + nbsp +
             "30\xE2\x80\x91"
             "12\xE2\x80\x93"
             "34",
         "0301234", line1 + line2 + line3},
        {"full-width digits and plus", "\xEF\xBC\x8B\xEF\xBC\x94\xEF\xBC\x99 \xEF\xBC\x93\xEF\xBC\x90", "030",
         line1 + line2 + line3},
        {"Arabic-Indic digits", "+\xD9\xA4\xD9\xA9 \xD9\xA3\xD9\xA0 \xD9\xA1\xD9\xA2", "03012", line1 + line2 + line3},
        {"Devanagari digits", "0\xE0\xA5\xA9\xE0\xA5\xA6 1234", "0301234", ""},
        {"a long value that drops to 62 characters, its plus leading", manySpaces + ascii62 + manySpaces,
         "030" + std::string(55, '1'), line1 + line2 + line3},
        // Spaces and line ends around a number are not part of it.
        {"60 spaces behind the number", "+49 30 1234" + std::string(60, ' '), "0301234", line1 + line2 + line3},
        {"tabs before, a line end behind", "\t\t+49 30 1234\r\n", "0301234", line1 + line2 + line3},
        {"spaces on both sides of 62 characters", std::string(30, ' ') + ascii62 + "\t ", "030" + std::string(55, '1'),
         line1 + line2 + line3},
        // Extension words of other scripts and with accents, as converted.
        {"Russian", "030 1234 \xD0\xB4\xD0\xBE\xD0\xB1. 100", "0301234", printed::extensionLeftOut("100")},
        {"Spanish with its accent", "030 1234 extensi\xC3\xB3n 12", "0301234", printed::extensionLeftOut("12")},
        {"Japanese",
         "03-1234-5678 \xE5\x86\x85\xE7\xB7\x9A"
         "123",
         "0312345678", printed::extensionLeftOut("123")},
    };

    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The wanted number is second. A selection that ignored the identifier and took the first
        // would dial the wrong one.
        Contact contact({"+1 555 0000", row.value});
        std::memset(dialNumCString, 0x5A, sizeof dialNumCString);
        std::string out;
        EXPECT_TRUE(select(contact.person, contact.ids[1], &out, &contact));
        EXPECT_EQ(out, row.out);
        EXPECT_EQ(dialString(), row.dial);
        expectZerosBehind();
    }
}

TEST_F(ActionSelected, RefusesWithoutDialling)
{
    std::string nbsp = "\xC2\xA0";
    // 63 characters is one more than the 62 accepted above. In the last row the value has 62 and
    // passes that check, but "9" + "00" + 61 digits makes 64, past the limit of 63. That is why
    // line1 is printed before the refusal.
    struct {
        const char *name;
        const char *prefix;
        std::string value;
        std::string out;
    } rows[] = {
        {"63 ASCII characters", "", std::string(63, '1'), tooLong},
        {"63 characters once the marks are dropped", "", nbsp + std::string(63, '1') + nbsp, tooLong},
        {"a dial string past 63 characters", "9", "+" + std::string(61, '2'), line1 + tooLong},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        qdtest::setSettings({.prefix = row.prefix});
        Contact contact({row.value});
        std::memset(dialNumCString, 0x5A, sizeof dialNumCString);
        std::string out;
        EXPECT_FALSE(select(contact.person, contact.ids[0], &out, &contact));
        EXPECT_EQ(out, row.out);
        // A refusal must also clear the buffer, so neither the fill nor part of the refused number
        // remains.
        EXPECT_EQ(dialString(), "");
        expectZerosBehind();
    }
}

TEST_F(ActionSelected, MissingListOrValue)
{
    Contact contact({"+49 30 1234"});
    ABPersonRef bare = ABPersonCreate();
    int five = 5;
    Contact numeric(Contact::Owned{}, {CFNumberCreate(nullptr, kCFNumberSInt32Type, &five)});
    // The chosen value sits at position 65,536, which 16 bits would wrap to 0.
    std::vector<std::string> many(65537, "+49 30 9999");
    // Only the last value differs. A position cut to 16 bits would find the 9999 number and dial
    // it instead of refusing.
    many.back() = "+49 30 1234";
    Contact crowded(many);

    // The first two rows borrow an identifier from another contact, so the missing list or person
    // is the cause of the refusal. They pass no Contact, since there are no references to compare.
    struct {
        const char *name;
        ABPersonRef person;
        CFStringRef id;
        const Contact *contact;
        std::string out;
    } rows[] = {
        {"no phone list", bare, contact.ids[0], nullptr, noPhones},
        {"no contact", nullptr, contact.ids[0], nullptr, noPhones},
        {"unknown identifier", contact.person, CFSTR("no such value"), &contact, notFound},
        {"no identifier", contact.person, nullptr, &contact, notFound},
        {"a value that is no string", numeric.person, numeric.ids[0], &numeric, notFound},
        {"a position past 16 bits", crowded.person, crowded.ids.back(), &crowded, notFound},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::memset(dialNumCString, 0x5A, sizeof dialNumCString);
        std::string out;
        EXPECT_FALSE(select(row.person, row.id, &out, row.contact));
        EXPECT_EQ(out, row.out);
        EXPECT_EQ(dialString(), "");
    }
    CFRelease(bare);
}

TEST_F(ActionSelected, ASecondSelectionLeavesOnlyItsOwnString)
{
    Contact contact({"+44 (0)20 7946 0000 ext. 123456789", "+49 30 1234"});
    std::string out;
    EXPECT_TRUE(select(contact.person, contact.ids[0], &out, &contact));
    // The extension is not dialled; the first string is still the longer.
    EXPECT_EQ(out, printed::extensionLeftOut("123456789") + line1);
    // "+" becomes "00" and the bracketed 0 is dropped. The result has 14 characters and the next
    // has 7, so bytes left from this one would show behind it.
    EXPECT_EQ(dialString(), "00442079460000");
    EXPECT_TRUE(select(contact.person, contact.ids[1], &out, &contact));
    EXPECT_EQ(out, line1 + line2 + line3);
    EXPECT_EQ(dialString(), "0301234");
    expectZerosBehind();
}

}  // namespace
