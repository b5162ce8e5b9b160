// Bundles on small fixtures: Info.plist in XML and binary form, the registry,
// localized lookup order, and the .strings and property list readers.
#include "foundation_helpers.h"
#include "platform_test.h"
#include "plist_fixtures.h"

#include "qd/bundle.h"
#include "qd/object.h"
#include "qd/plist_tree.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using qd::Ref;
using qdtest::utf8;

namespace {

// The keys of CountryISOCodes stand as zz, aa, mm, which is neither ascending nor descending, so a
// reader that sorted them either way would show. Blob and the third item of List are data, the one
// kind here that must disappear: the file has eleven top-level keys and the tests expect ten.
const char *kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>org.example.fixture</string>
	<key>CFBundleDevelopmentRegion</key>
	<string>en</string>
	<key>numberPrefix</key>
	<string>0</string>
	<key>CountryISOCodes</key>
	<dict>
		<key>zz</key>
		<dict><key>countryISO</key><string>ZZ</string></dict>
		<key>aa</key>
		<dict><key>countryISO</key><string>AA</string></dict>
		<key>mm</key>
		<dict><key>countryISO</key><string>M&#xFC;</string></dict>
	</dict>
	<key>Count</key>
	<integer>-42</integer>
	<key>Ratio</key>
	<real>0.5</real>
	<key>Enabled</key>
	<true/>
	<key>Disabled</key>
	<false/>
	<key>List</key>
	<array><string>one</string><integer>2</integer><data>AAEC</data></array>
	<key>When</key>
	<date>2001-01-02T03:04:05Z</date>
	<key>Blob</key>
	<data>AAECAw==</data>
</dict>
</plist>
)";

// Runs the XML through libplist's own reader and writer, so both forms of a fixture come from one
// source. The result is built from pointer and length because a binary list holds zero bytes, at
// which a plain C string would end.
std::string toBinary(const char *xml)
{
    plist_t p = nullptr;
    plist_from_xml(xml, static_cast<uint32_t>(std::strlen(xml)), &p);
    char *bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(p, &bin, &len);
    std::string out(bin, len);
    // libplist allocated this buffer; the string above already has its own copy.
    free(bin);
    plist_free(p);
    return out;
}

// Both arguments are pasted into the XML unescaped, so a caller must pass text without '<' or '&'.
// The identifier becomes the registry key, and the region names the .lproj folder that lookups
// fall back to.
std::string infoWith(const std::string &identifier, const std::string &region = "en")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier + "</string><key>CFBundleDevelopmentRegion</key><string>" + region +
           "</string></dict></plist>\n";
}

// Writes a byte order mark and then each 16-bit unit as two bytes. U+00E4 becomes E4 00 in
// little-endian order and 00 E4 in big-endian order. A character beyond U+FFFF is already a
// surrogate pair in the input, and its halves are written one after the other.
std::string utf16(const std::u16string &text, bool littleEndian)
{
    std::string out = littleEndian ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char16_t c : text) {
        char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        if (littleEndian)
            out += {lo, hi};
        else
            out += {hi, lo};
    }
    return out;
}

// Gives the tests a temporary directory to build bundles in and an environment without locale
// settings. Tests write an Info.plist and .strings files below dir, open the bundle by path, and
// read it through the CFBundle calls.
class BundleTest : public qdtest::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // Without this the locale of the machine running the tests would choose the tables, and
        // expected texts such as "Dial" would depend on it.
        env.clearLocale();
    }

    // Looks a key up and returns plain text, releasing every reference it made or was given, so
    // that callers can compare object counts around it. The value "fallback" occurs in no fixture
    // table, so getting it back means the key was not found. A null table name selects
    // Localizable.
    std::string localized(CFBundleRef b, const char *key, const char *table = nullptr)
    {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFStringRef t = table ? CFStringCreateWithCString(nullptr, table, kCFStringEncodingUTF8) : nullptr;
        CFStringRef s = CFBundleCopyLocalizedString(b, k, CFSTR("fallback"), t);
        std::string text = utf8(s);
        CFRelease(s);
        CFRelease(k);
        if (t)
            CFRelease(t);
        return text;
    }

    qdtest::Env env;
    qdtest::TempDir dir;
};

TEST_F(BundleTest, InfoPlistInXmlAndBinaryMapsToFoundationObjects)
{
    // Both passes use the same identifier and the first bundle stays open, so in the binary pass
    // the lookup by identifier also proves that the later bundle took over the registration.
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        const std::string root = (dir.path() / (binary ? "bin.bundle" : "xml.bundle")).string();
        dir.write(std::string(binary ? "bin.bundle" : "xml.bundle") + "/Contents/Info.plist",
                  binary ? toBinary(kInfoXml) : std::string(kInfoXml));
        std::string error;
        // The path is given with a trailing slash, and bundlePath must return it without one.
        CFBundleRef b = qd::openBundle(root + "/", &error);
        ASSERT_NE(b, nullptr) << error;
        EXPECT_EQ(qd::bundlePath(b), root);
        EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("org.example.fixture")), b);
        EXPECT_EQ(CFGetTypeID(b), CFBundleGetTypeID());

        auto prefix = static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("numberPrefix")));
        EXPECT_EQ(utf8(prefix), "0");
        EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("absent")), nullptr);

        // The country table keeps the file's order, not a sorted one.
        auto table = static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("CountryISOCodes")));
        // The type is asserted before the dictionary calls below, since the static_cast checks
        // nothing at run time.
        ASSERT_EQ(CFGetTypeID(table), CFDictionaryGetTypeID());
        // This must stop the test on a wrong count: CFDictionaryGetKeysAndValues fills the two
        // arrays below without knowing that they have room for only three.
        ASSERT_EQ(CFDictionaryGetCount(table), 3);
        const void *keys[3], *entries[3];
        CFDictionaryGetKeysAndValues(table, keys, entries);
        // The third value is written in the XML as the character reference &#xFC;, which is the
        // two bytes C3 BC in UTF-8.
        const char *expectKeys[] = {"zz", "aa", "mm"}, *expectIso[] = {"ZZ", "AA", "M\xC3\xBC"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(utf8(static_cast<CFStringRef>(keys[i])), expectKeys[i]);
            auto iso = static_cast<CFStringRef>(
                CFDictionaryGetValue(static_cast<CFDictionaryRef>(entries[i]), CFSTR("countryISO")));
            EXPECT_EQ(utf8(iso), expectIso[i]);
        }

        int64_t count = 0;
        auto number = static_cast<CFNumberRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("Count")));
        ASSERT_EQ(CFGetTypeID(number), CFNumberGetTypeID());
        // Reading as a signed 64-bit integer checks that the minus sign of -42 survives, in the
        // binary form as well.
        EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &count));
        EXPECT_EQ(count, -42);
        double ratio = 0;
        EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("Ratio"))),
                                     kCFNumberFloat64Type, &ratio));
        // An exact comparison is fine because 0.5 has an exact binary representation.
        EXPECT_EQ(ratio, 0.5);
        // Booleans are compared by address: the reader must hand out the shared constants, not
        // number objects that merely equal 1 and 0.
        EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("Enabled")), kCFBooleanTrue);
        EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("Disabled")), kCFBooleanFalse);
        auto list = static_cast<CFArrayRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("List")));
        ASSERT_EQ(CFGetTypeID(list), CFArrayGetTypeID());
        ASSERT_EQ(CFArrayGetCount(list), 2) << "data is left out";
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, 0))), "one");
        EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(list, 1)), CFNumberGetTypeID());
        // The dropped data item leaves no gap or placeholder, so index 2 is past the end, and
        // reading there gives null.
        EXPECT_EQ(CFArrayGetValueAtIndex(list, 2), nullptr);
        // A date arrives as a string in the same form as in the XML, not as a date object. The
        // binary form stores a number of seconds, so there the text has to be rebuilt from it.
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("When")))),
                  "2001-01-02T03:04:05Z");
        EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(b, CFSTR("Blob")), nullptr);
        EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(b)), 10) << "Blob is left out";
    }
}

TEST_F(BundleTest, OpenFailuresSayWhy)
{
    // needle is a part of the message that tells one cause from another; the rest of the wording
    // is left open.
    struct Case {
        const char *name;
        const char *info;  // null: no Info.plist
        const char *needle;
    } cases[] = {
        {"missing", nullptr, "cannot read"},
        {"not a plist", "hello, world", "not a property list"},
        {"root array", "<plist version=\"1.0\"><array><string>x</string></array></plist>", "not a dictionary"},
        {"no identifier", "<plist version=\"1.0\"><dict><key>A</key><string>x</string></dict></plist>",
         "CFBundleIdentifier"},
        {"identifier not a string",
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>",
         "CFBundleIdentifier"},
        {"empty identifier",
         "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string></string></dict></plist>",
         "CFBundleIdentifier"},
        {"empty file", "", "empty"},
    };
    // Counted before the first attempt, so that anything left behind by any of the failures shows
    // in the comparison at the end.
    const long live = qd::liveObjectCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".bundle";
        // A null info writes nothing, while the empty string writes a file of zero bytes. The two
        // must be reported differently, as "cannot read" and "empty".
        if (c.info)
            dir.write(name + "/Contents/Info.plist", c.info);
        std::string error;
        EXPECT_EQ(qd::openBundle((dir.path() / name).string(), &error), nullptr);
        EXPECT_NE(error.find(c.needle), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
    // The error pointer is optional: a failure with null must still just return null.
    EXPECT_EQ(qd::openBundle("", nullptr), nullptr);
    EXPECT_EQ(qd::liveObjectCount(), live) << "a failed open keeps nothing";
}

TEST_F(BundleTest, ReopeningAnIdentifierReplacesTheRegistration)
{
    // Taken before either bundle exists, so the comparison after closeAllBundles covers the
    // displaced bundle as well as the registered one.
    const long live = qd::liveObjectCount();
    dir.write("one.bundle/Contents/Info.plist", infoWith("org.example.same"));
    dir.write("two.bundle/Contents/Info.plist", infoWith("org.example.same"));
    std::string error;
    CFBundleRef one = qd::openBundle((dir.path() / "one.bundle").string(), &error);
    CFBundleRef two = qd::openBundle((dir.path() / "two.bundle").string(), &error);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    // The identifier leads to the bundle opened last, but the first one is not destroyed. Code
    // that still holds its pointer may go on using it until closeAllBundles.
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("org.example.same")), two);
    EXPECT_EQ(qd::bundlePath(one), (dir.path() / "one.bundle").string()) << "the earlier one stays usable";
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("org.example.other")), nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(nullptr), nullptr);

    // This ends the life of both bundles, including the one that can no longer be found by
    // identifier. The pointers one and two must not be used after it.
    qd::closeAllBundles();
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("org.example.same")), nullptr);
    EXPECT_EQ(qd::liveObjectCount(), live);
}

// A lookup walks a list of languages, from LANGUAGE or else from the locale variables, and ends
// with the development region. It moves on when a language has no such key, not only when it has
// no table. The fixture gives each step a distinct text, so the result tells which folder
// answered.
TEST_F(BundleTest, LocalizedLookupOrder)
{
    dir.write("l.bundle/Contents/Info.plist", infoWith("org.example.l10n", "en"));
    const std::string res = "l.bundle/Contents/Resources/";
    dir.write(res + "en.lproj/Localizable.strings", "\"title\" = \"Dial\";\n\"en only\" = \"English\";\n");
    dir.write(res + "de.lproj/Localizable.strings", "\"title\" = \"W\xC3\xA4hlen\";\n");
    dir.write(res + "fr.lproj/Localizable.strings", "/* no title here */\n\"other\" = \"autre\";\n");
    dir.write(res + "pt_BR.lproj/Localizable.strings", "\"title\" = \"Discar\";\n");
    dir.write(res + "de.lproj/Menu.strings", "\"title\" = \"Men\xC3\xBC\";\n");
    std::string error;
    CFBundleRef b = qd::openBundle((dir.path() / "l.bundle").string(), &error);
    ASSERT_NE(b, nullptr) << error;

    // The four variables stand in order of precedence. "de_DE@euro" must lose its modifier and
    // then its territory to reach de, while "pt_BR" must match with the territory, since there is
    // no pt folder. "C" names no language and goes straight to the development region, en.
    struct Case {
        const char *language, *lcAll, *lcMessages, *lang;
        const char *key;
        const char *expected;
    } cases[] = {
        {"fr:de", nullptr, nullptr, nullptr, "title", "W\xC3\xA4hlen"},  // fr lacks the key
        {"fr:de", nullptr, nullptr, nullptr, "other", "autre"},
        {nullptr, nullptr, nullptr, "de_AT.UTF-8", "title", "W\xC3\xA4hlen"},  // de_AT -> de
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "title", "Discar"},
        {nullptr, "de_CH.UTF-8", nullptr, "fr_FR.UTF-8", "title", "W\xC3\xA4hlen"},  // LC_ALL first
        {nullptr, nullptr, "de_DE@euro", "fr_FR.UTF-8", "title", "W\xC3\xA4hlen"},
        {nullptr, nullptr, nullptr, "it_IT.UTF-8", "title", "Dial"},  // development region
        {nullptr, nullptr, nullptr, "C", "title", "Dial"},
        {"de", nullptr, nullptr, nullptr, "en only", "English"},
        {"de", nullptr, nullptr, nullptr, "nowhere", "fallback"},
    };
    // One open bundle serves all cases, so the languages must be worked out again at each lookup.
    // A list fixed when the bundle was opened would give every case the same answer.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " / " + (c.lang ? c.lang : "-") + " / " + c.key);
        qdtest::Env caseEnv;
        caseEnv.set("LANGUAGE", c.language);
        caseEnv.set("LC_ALL", c.lcAll);
        caseEnv.set("LC_MESSAGES", c.lcMessages);
        caseEnv.set("LANG", c.lang);
        EXPECT_EQ(localized(b, c.key), c.expected);
    }

    env.set("LANGUAGE", "de");
    // de.lproj has a title in two tables, "Wählen" in Localizable and "Menü" in Menu. The answer
    // shows that entries of different tables are kept apart.
    EXPECT_EQ(localized(b, "title", "Menu"), "Men\xC3\xBC");
    EXPECT_EQ(localized(b, "title", "Missing"), "fallback");
    // Pasted into a path below de.lproj, this name would lead back to the real Localizable table
    // and give "Wählen". The fallback shows that a table name is not followed as a path.
    EXPECT_EQ(localized(b, "title", "../de.lproj/Localizable"), "fallback");

    // Each call gives the caller one new reference, and the tables cost no objects.
    const long live = qd::liveObjectCount();
    CFStringRef s1 = CFBundleCopyLocalizedString(b, CFSTR("title"), CFSTR("title"), nullptr);
    CFStringRef s2 = CFBundleCopyLocalizedString(b, CFSTR("title"), CFSTR("title"), nullptr);
    EXPECT_EQ(utf8(s1), "W\xC3\xA4hlen");
    // A count of 1 means that the caller holds the only reference: the table keeps plain text and
    // makes a string object for each call.
    EXPECT_EQ(CFGetRetainCount(s1), 1);
    CFRelease(s1);
    CFRelease(s2);
    CFStringRef v = CFStringCreateWithCString(nullptr, "value", kCFStringEncodingUTF8);
    CFStringRef s3 = CFBundleCopyLocalizedString(b, CFSTR("nowhere"), v, nullptr);
    // For a missing key the caller's own value object comes back, retained once more instead of
    // copied. That makes the count 2, and the caller owes one release for s3 and one for v.
    EXPECT_EQ(s3, v);
    EXPECT_EQ(CFGetRetainCount(v), 2);
    CFRelease(s3);
    CFRelease(v);
    EXPECT_EQ(qd::liveObjectCount(), live);

    // Without a bundle there is no table to search, so the value is returned. The result is still
    // a reference that the caller has to release.
    CFStringRef none = CFBundleCopyLocalizedString(nullptr, CFSTR("k"), CFSTR("v"), nullptr);
    EXPECT_EQ(utf8(none), "v");
    CFRelease(none);
}

TEST_F(BundleTest, StringsTableInUtf8AndUtf16)
{
    // The value has one character for each UTF-8 length above one byte: U+00E4 takes two bytes,
    // U+260E three and U+1F600 four. In UTF-16 the last is a surrogate pair. The comment holds a
    // non-ASCII letter too, because the reader has to decode what it skips.
    const std::u16string text = u"/* \u00C4 */\n\"title\" = \"W\u00E4hlen \u260E \U0001F600\";\n// end\n";
    std::string u8;
    // Encodes the same text by hand, so that the expected bytes do not depend on the code under
    // test. Walking 32-bit characters avoids joining surrogates. For U+260E the three-byte branch
    // gives E0|2, 80|18 and 80|0E in hexadecimal, that is E2 98 8E.
    for (char32_t c : std::u32string(U"/* \u00C4 */\n\"title\" = \"W\u00E4hlen \u260E \U0001F600\";\n// end\n")) {
        char32_t cp = c;
        if (cp < 0x80) {
            u8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
            u8 += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            u8 += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            u8 += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
    }
    const std::string expected = "W\xC3\xA4hlen \xE2\x98\x8E \xF0\x9F\x98\x80";
    // The two unmarked cases drop the first two bytes, the byte order mark, so the order must be
    // found from the text itself. It starts with '/', which is 2F 00 in little-endian order and 00
    // 2F in big-endian order.
    struct Case {
        const char *lang;
        std::string bytes;
    } cases[] = {
        {"u8", u8},
        {"u8bom", "\xEF\xBB\xBF" + u8},
        {"le", utf16(text, true)},
        {"be", utf16(text, false)},
        {"le_nomark", utf16(text, true).substr(2)},
        {"be_nomark", utf16(text, false).substr(2)},
    };
    // Each encoding is stored as the table of an invented language, so setting LANGUAGE picks the
    // file to read. The development region u8 is the plain UTF-8 one.
    dir.write("e.bundle/Contents/Info.plist", infoWith("org.example.enc", "u8"));
    for (const Case &c : cases)
        dir.write(std::string("e.bundle/Contents/Resources/") + c.lang + ".lproj/Localizable.strings", c.bytes);
    std::string error;
    CFBundleRef b = qd::openBundle((dir.path() / "e.bundle").string(), &error);
    ASSERT_NE(b, nullptr) << error;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang);
        qd::StringTable table;
        int line = -1;
        ASSERT_TRUE(qd::parseStrings(c.bytes, &table, &error, &line)) << error << " line " << line;
        EXPECT_EQ(table, (qd::StringTable{{"title", expected}}));
        qdtest::Env caseEnv;
        caseEnv.set("LANGUAGE", c.lang);
        // All folders hold the same text, so a table that failed to load could be hidden by the
        // fallback to u8. A broken table prints a line on stderr, so the empty capture shows that
        // each was read itself.
        qdtest::StderrCapture err;
        EXPECT_EQ(localized(b, "title"), expected);
        EXPECT_EQ(err.finish(), "");
    }
}

TEST(StringsReader, Grammar)
{
    const char *text = "// comment line\n"
                       "/* block\n   comment */ \"esc\" = \"a\\nb\\tc\\\"d\\\\e\\'f\\rg\";\n"
                       "\"uni\" = \"\\u00e9\\U00C4\\ud83d\\ude00\";\n"
                       "\"oct\" = \"\\101\\0102\";\n"
                       "unquoted_key = value.with-chars/1:2+3$;\n"
                       "\"alone\";\n"
                       "\"dup\" = \"first\"; \"dup\" = \"second\";\n"
                       "\"multi\nline\" = \"x\";";
    qd::StringTable table;
    std::string error;
    ASSERT_TRUE(qd::parseStrings(text, &table, &error)) << error;
    EXPECT_EQ(table, (qd::StringTable{
                         {"esc", "a\nb\tc\"d\\e'f\rg"},
                         {"uni", "\xC3\xA9\xC3\x84\xF0\x9F\x98\x80"},
                         {"oct", "A\b2"},
                         {"unquoted_key", "value.with-chars/1:2+3$"},
                         {"alone", "alone"},
                         {"dup", "second"},
                         {"multi\nline", "x"},
                     }));
    // Empty input is a valid table without entries. The table still holds the result of the call
    // above, so this also checks that the reader replaces old contents and does not add to them.
    EXPECT_TRUE(qd::parseStrings("", &table, &error));
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(qd::parseStrings(" \n/* only a comment */\n", &table, &error));

    // A property list with a dictionary of strings is a table too.
    ASSERT_TRUE(qd::parseStrings("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>"
                                 "<string>v</string></dict></plist>",
                                 &table, &error))
        << error;
    EXPECT_EQ(table, (qd::StringTable{{"k", "v"}}));
}

TEST(StringsReader, ErrorsNameTheLine)
{
    // line is where the reader must place the error, counted from 1, with 0 for errors that belong
    // to no line. An unterminated string or comment is reported where it opens, and a missing ';'
    // on the line of the value before it, not where the next key is found. The UTF-16 inputs are
    // given with a length because they contain zero bytes.
    struct Case {
        const char *name;
        std::string bytes;
        int line;
        const char *needle;
    } cases[] = {
        {"missing semicolon", "\"a\" = \"b\";\n\"c\" = \"d\"\n\"e\" = \"f\";\n", 2, "';'"},
        {"missing equals", "\"a\" \"b\";", 1, "'='"},
        {"unterminated string", "\"a\" = \"b\";\n\n\"c\" = \"d;\n", 3, "unterminated string"},
        {"unterminated comment", "\"a\" = \"b\";\n/* open\n", 2, "unterminated comment"},
        {"bad character", "\"a\" = \"b\";\n  = \"c\";", 2, "key"},
        {"no value", "\"a\" =", 1, "value"},
        {"invalid utf-8", "\"a\" = \"b\";\n\"c\" = \"\xC3(\";", 2, "UTF-8"},
        {"short \\u", "\"a\" = \"\\u12\";", 1, "four hex"},
        {"lone surrogate", "\"a\" = \"\\ud83d\";", 1, "surrogate"},
        {"odd utf-16", std::string("\xFF\xFE\x22\x00\x61", 5), 0, "odd length"},
        {"utf-16 lone surrogate", std::string("\xFF\xFE\x00\xD8\x22\x00", 6), 1, "surrogate"},
        {"plist not strings", "<plist version=\"1.0\"><dict><key>k</key><integer>1</integer></dict></plist>", 0,
         "not a string"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with an entry so that the test can tell a table cleared on failure from one that
        // was left alone.
        qd::StringTable table{{"stale", "entry"}};
        std::string error;
        // A start value of -1 differs from every expected line, 0 included, so a reader that
        // forgot to set it would be noticed.
        int line = -1;
        EXPECT_FALSE(qd::parseStrings(c.bytes, &table, &error, &line));
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(line, c.line);
        EXPECT_NE(error.find(c.needle), std::string::npos) << error;
    }
}

TEST_F(BundleTest, BrokenTableGivesOneLineAndTheFallback)
{
    dir.write("b.bundle/Contents/Info.plist", infoWith("org.example.broken", "en"));
    const auto path = dir.write("b.bundle/Contents/Resources/en.lproj/Localizable.strings",
                                "\"ok\" = \"fine\";\n\"title\" = \"Dial\"\n");
    std::string error;
    CFBundleRef b = qd::openBundle((dir.path() / "b.bundle").string(), &error);
    ASSERT_NE(b, nullptr) << error;
    // The capture covers two lookups in the same broken table, and the exact comparison below
    // allows one line. The failure must therefore be remembered and not reported again on the
    // second lookup.
    qdtest::StderrCapture err;
    EXPECT_EQ(localized(b, "title"), "fallback");
    // The entry "ok" stands before the error and is well formed, yet it is not served: a table is
    // taken whole or not at all.
    EXPECT_EQ(localized(b, "ok"), "fallback") << "a broken table has no entries";
    const std::string out = err.finish();
    EXPECT_EQ(out, "quilldial: " + path.string() + ":2: expected ';' after the value\n");
}

// A binary list whose key "\u00e9\0" is a UTF-16 string holding U+0000:
// libplist would abort on reading that key, so the reader refuses the list.
TEST(PlistReader, RefusesAStringHoldingNul)
{
    static const unsigned char bytes[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x5f, 0x10, 0x12,
        0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x49, 0x64, 0x65, 0x6e, 0x74, 0x69, 0x66, 0x69,
        0x65, 0x72, 0x62, 0x00, 0xe9, 0x00, 0x00, 0x5f, 0x10, 0x17, 0x6f, 0x72, 0x67, 0x2e, 0x71, 0x75,
        0x69, 0x6c, 0x6c, 0x64, 0x69, 0x61, 0x6c, 0x2e, 0x51, 0x75, 0x69, 0x6c, 0x6c, 0x64, 0x69, 0x61,
        0x6c, 0x51, 0x78, 0x08, 0x0d, 0x22, 0x27, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43};
    // The size comes from the array because the bytes include zeros; a length found by strlen
    // would cut the list short.
    const std::string_view list(reinterpret_cast<const char *>(bytes), sizeof bytes);
    std::string error;
    EXPECT_EQ(qd::parsePlist(list, &error), nullptr);
    EXPECT_EQ(error, "a string of the property list holds a NUL character");

    // A list one of whose offsets points past its objects, followed by a key
    // holding NULs: the object out of bounds must not end the search.
    static const unsigned char skipped[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x03, 0x03, 0x04, 0x5f, 0x10, 0x0a,
        0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x49, 0x64, 0x65, 0x6e, 0x74, 0x69, 0x66, 0x04,
        0x65, 0x03, 0x69, 0x30, 0x02, 0xd2, 0x01, 0x5f, 0x10, 0x0b, 0x43, 0x46, 0x00, 0x00, 0x00, 0x08,
        0x69, 0x6c, 0x6c, 0x9c, 0x96, 0x9e, 0x98, 0x2e, 0x51, 0x75, 0x69, 0x6c, 0x6c, 0x64, 0x69, 0x61,
        0x6c, 0x51, 0x78, 0x08, 0x0d, 0xb6, 0x22, 0x27, 0x27, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x43};
    EXPECT_EQ(qd::parsePlist(std::string_view(reinterpret_cast<const char *>(skipped), sizeof skipped), &error),
              nullptr);
    EXPECT_EQ(error, "a string of the property list holds a NUL character");

    // The same list with the key's U+0000 made U+0041 reads.
    std::string fixed(list);
    // Only one byte differs from the refused list, so its success shows that the NUL, and no other
    // property of the list, caused the refusal.
    fixed[38] = 0x41;
    CFTypeRef root = qd::parsePlist(fixed, &error);
    ASSERT_NE(root, nullptr) << error;
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(root)), 2);
    CFRelease(root);
}

// A binary list may hold a key twice in one dictionary. Every reader sees
// one value for it, the last, in the first one's place, as the XML reader
// gives it: {a: "1", b: {c: "x", c: "y"}, a: "2"} reads {a: "2", b: {c: "y"}}.
TEST(PlistReader, AKeyGivenTwiceHasItsLastValue)
{
    using qdtest::BinaryPlist;
    // Objects refer to each other by their position in the order of the add calls, so the list
    // below must keep its order. The root pairs keys 1, 2, 1 with values 3, 4, 5, which is a: "1",
    // b: the inner dictionary, a: "2". The inner one pairs key 6 twice, with 7 and then 8.
    BinaryPlist b;
    // Objects: the root, "a", "b", "1", the inner dictionary, "2", "c", "x", "y".
    for (const std::string &o : {b.dict({1, 2, 1}, {3, 4, 5}), BinaryPlist::ascii("a"), BinaryPlist::ascii("b"),
                                 BinaryPlist::ascii("1"), b.dict({6, 6}, {7, 8}), BinaryPlist::ascii("2"),
                                 BinaryPlist::ascii("c"), BinaryPlist::ascii("x"), BinaryPlist::ascii("y")})
        b.add(o);
    const std::string list = b.bytes();

    std::string error;
    plist_t tree = qd::readPlistTree(list, &error);
    ASSERT_NE(tree, nullptr) << error;
    // Two entries and not three: the repeated key must be merged in libplist's tree itself, not
    // only when foundation objects are made from it.
    EXPECT_EQ(plist_dict_get_size(tree), 2u);
    // plist_get_string_val hands out a copy that has to be freed. For a node that is no string s
    // stays null, and the placeholder text makes the comparison fail readably.
    auto text = [](plist_t node) {
        char *s = nullptr;
        plist_get_string_val(node, &s);
        std::string v = s ? s : "(none)";
        std::free(s);
        return v;
    };
    EXPECT_EQ(text(plist_dict_get_item(tree, "a")), "2");
    plist_t inner = plist_dict_get_item(tree, "b");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(plist_dict_get_size(inner), 1u);
    EXPECT_EQ(text(plist_dict_get_item(inner, "c")), "y");
    // The size and the lookups say nothing about order, so the first item is fetched through an
    // iterator. It must be "a", although the value that "a" keeps came last in the list. The key
    // is a copy to free, while value still belongs to the tree.
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(tree, &it);
    char *first = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(tree, it, &first, &value);
    EXPECT_STREQ(first, "a");
    std::free(first);
    std::free(it);
    plist_free(tree);

    // The same bytes now go through the foundation reader, which must agree with the tree on the
    // counts and on both surviving values.
    CFTypeRef root = qd::parsePlist(list, &error);
    ASSERT_NE(root, nullptr) << error;
    auto dict = static_cast<CFDictionaryRef>(root);
    EXPECT_EQ(CFDictionaryGetCount(dict), 2);
    EXPECT_EQ(qd::toUtf8(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("a")))), "2");
    auto innerDict = static_cast<CFDictionaryRef>(CFDictionaryGetValue(dict, CFSTR("b")));
    ASSERT_NE(innerDict, nullptr);
    EXPECT_EQ(CFDictionaryGetCount(innerDict), 1);
    EXPECT_EQ(qd::toUtf8(static_cast<CFStringRef>(CFDictionaryGetValue(innerDict, CFSTR("c")))), "y");
    CFRelease(root);
}

// A key given twice whose last value is one the reader leaves out (data) is
// left out, as the XML reader leaves it: {a: "1", a: <41>, b: "x"} reads {b: "x"}.
TEST(PlistReader, AKeyGivenTwiceLeavesOutALastValueThatIsLeftOut)
{
    using qdtest::BinaryPlist;
    // The data object is its marker byte 41 followed by one content byte, "A". The literal is
    // split in two because a hexadecimal escape takes every hex digit after it, and "\x41A" would
    // be a single escape.
    BinaryPlist b;
    // Objects: the root, "a", "b", "1", one byte of data, "x".
    for (const std::string &o :
         {b.dict({1, 1, 2}, {3, 4, 5}), BinaryPlist::ascii("a"), BinaryPlist::ascii("b"), BinaryPlist::ascii("1"),
          std::string("\x41"
                      "A"),
          BinaryPlist::ascii("x")})
        b.add(o);
    const std::string list = b.bytes();
    std::string error;
    CFTypeRef root = qd::parsePlist(list, &error);
    ASSERT_NE(root, nullptr) << error;
    auto dict = static_cast<CFDictionaryRef>(root);
    // Dropping the data must not bring the earlier value "1" back. The duplicate is settled first
    // and the unsupported value is left out afterwards, so "a" disappears altogether.
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    EXPECT_EQ(CFDictionaryGetValue(dict, CFSTR("a")), nullptr);
    EXPECT_EQ(qd::toUtf8(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("b")))), "x");
    CFRelease(root);
}

// Dates as libplist holds them, seconds since 2001 in a double: far from
// 2001 they keep their year, beyond the years 1 to 9999 they are left out.
TEST(PlistReader, ReadsDatesOfEveryYearAndLeavesOutTheImpossible)
{
    // Builds a binary date object: the marker byte 33 and the eight bytes of the double, highest
    // first. Going through memcpy and shifts gives the same bytes on machines of either byte
    // order.
    auto date = [](double seconds) {
        unsigned long long bits = 0;
        std::memcpy(&bits, &seconds, sizeof bits);
        std::string out = "\x33";
        for (int i = 7; i >= 0; --i)
            out += static_cast<char>((bits >> (8 * i)) & 0xFF);
        return out;
    };
    // The half second of 86400.5 is dropped, which leaves exactly one day after the start of 2001.
    // The two values of 1e300 size lie far beyond the years allowed, and NaN is no time at all, so
    // four of the seven dates remain, in their order.
    const double seconds[] = {0, 86400.5, 1e10, -2e10, 1e300, -1e300, std::nan("")};
    qdtest::BinaryPlist filled;
    filled.add(filled.array({1, 2, 3, 4, 5, 6, 7}));
    // The dates take positions 1 to 7, which the array added before them already refers to.
    for (double s : seconds)
        filled.add(date(s));
    std::string error;
    Ref<CFTypeRef> root(qd::parsePlist(filled.bytes(), &error));
    ASSERT_TRUE(root) << error;
    auto array = static_cast<CFArrayRef>(root.get());
    ASSERT_EQ(CFArrayGetCount(array), 4);
    const char *want[] = {"2001-01-01T00:00:00Z", "2001-01-02T00:00:00Z", "2317-11-21T17:46:40Z",
                          "1367-03-24T12:26:40Z"};
    for (CFIndex i = 0; i < 4; ++i)
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i))), want[i]) << i;
}

// A dict {"\u00e9" + `last`: "x"} whose key's length is written as an
// integer `lengthWidth` bytes wide, offsets `offsetWidth` bytes wide.
std::string keyList(char16_t last, std::size_t lengthWidth, unsigned offsetWidth)
{
    qdtest::BinaryPlist list(1, offsetWidth);
    list.add(list.dict({1}, {2}));
    list.add(qdtest::BinaryPlist::utf16({u'\u00e9', last}, lengthWidth));
    list.add(qdtest::BinaryPlist::ascii("x"));
    return list.bytes();
}

// Lists on which libplist would crash, abort or exhaust memory are refused,
// with the same reason, by every reader: foundation objects, .strings
// tables in property-list form, and libplist's tree for the host.
TEST(PlistReader, RefusesWhatLibplistCannotTake)
{
    // The messages are compared whole, because all readers have to give the same reason for the
    // same list.
    const std::string tooDeep = "property list nested too deeply";
    const std::string nul = "a string of the property list holds a NUL character";
    struct Case {
        std::string name, bytes, error;
    };
    // Closing tags inside text and comments close nothing.
    std::string hidden = "<plist>";
    // Each round opens one real level and shows two closing tags that do not count. A scan that
    // believed them would never see any depth, while the true depth is 600, which must stay above
    // kPlistMaxDepth for this case to work.
    for (int i = 0; i < 600; ++i)
        hidden += "<array><string><![CDATA[</array>]]></string><!-- </array> -->";
    for (int i = 0; i < 600; ++i)
        hidden += "</array>";
    hidden += "</plist>";
    // Kept as an array so that sizeof knows the full length. Less one for the terminator, that
    // keeps the NUL inside the string, where a conversion from a pointer would stop after "Quill".
    const char xmlNul[] = "<plist><dict><key>CFBundleExecutable</key><string>Quill\0dial</string></dict></plist>";
    // Closing tags in comments close nothing either.
    std::string commented = "<plist>";
    for (int i = 0; i < 600; ++i)
        commented += "<array><!-- </array> --><string>x<!-- </array> --></string>";
    // The 600 arrays are left open on purpose: the reader has to report the depth and not the
    // missing closing tags.
    commented += "</plist>";
    // The two "past the limit" cases add 1 for XML and 2 for binary, because the helpers count
    // their levels differently; the test of accepted lists uses 0 and 1. Doubling 20 times means
    // about a million objects from a small file, so the size of the input alone cannot serve as
    // the limit.
    std::vector<Case> cases = {
        {"closing tags hidden in text", hidden, tooDeep},
        {"closing tags hidden in comments", commented, tooDeep},
        {"XML arrays 200,000 deep", qdtest::deepXmlInfo(200000), tooDeep},
        {"binary arrays 100,000 deep", qdtest::deepBinaryList(100000), tooDeep},
        {"XML one level past the limit", qdtest::deepXmlInfo(qd::kPlistMaxDepth + 1), tooDeep},
        {"binary one level past the limit", qdtest::deepBinaryList(qd::kPlistMaxDepth + 2), tooDeep},
        {"binary arrays doubling 20 times", qdtest::doublingBinaryList(20),
         "the property list expands to too many objects"},
        {"binary arrays holding each other", qdtest::loopingBinaryList(), "the property list refers to itself"},
        {"XML string holding a NUL", std::string(xmlNul, sizeof xmlNul - 1),
         "the property list holds a NUL byte outside a binary list"},
    };
    // A key "\u00e9\0" whose length libplist reads in every width it takes.
    for (std::size_t width : {0, 1, 2, 4, 8, 16, 32, 4096})
        cases.push_back({"key with NUL, length " + std::to_string(width) + " bytes", keyList(u'\0', width, 2), nul});
    // The loop above varies the width of the length with offsets of two bytes; this one fixes the
    // length at 16 bytes and varies the offsets, including widths that are no power of two or
    // exceed a machine word.
    for (unsigned offsetWidth : {3u, 9u, 16u})
        cases.push_back(
            {"key with NUL, offsets " + std::to_string(offsetWidth) + " bytes", keyList(u'\0', 16, offsetWidth), nul});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(qd::parsePlist(c.bytes, &error), nullptr);
        EXPECT_EQ(error, c.error);
        // Cleared so that the message checked next must come from readPlistTree and cannot be left
        // over from parsePlist.
        error.clear();
        EXPECT_EQ(qd::readPlistTree(c.bytes, &error), nullptr);
        EXPECT_EQ(error, c.error);
        // Binary lists are also given to the .strings reader, which must refuse them for the same
        // reason as the other two.
        if (c.bytes.compare(0, 6, "bplist") == 0) {
            qd::StringTable table;
            EXPECT_FALSE(qd::parseStrings(c.bytes, &table, &error));
            EXPECT_EQ(error, c.error);
        }
    }
}

// Up to the limit, and with lengths and offsets of every width libplist
// reads, the same lists read.
TEST(PlistReader, ReadsListsUpToTheLimitInEveryWidth)
{
    // Opening tags inside text and comments open nothing.
    std::string flat = "<plist><array>";
    // Each round shows "<array>" in a comment, in CDATA and behind an escaped '<'. Counted as tags
    // they would reach 3000 levels, but the real depth stays at the one outer array.
    for (int i = 0; i < 1000; ++i)
        flat += "<!-- <array> --><string><![CDATA[<array>]]></string><string>&lt;array></string>";
    flat += "</array></plist>";
    // Empty containers open no level.
    std::string empties = "<plist><dict>";
    // The 2000 empty containers are siblings. If a self-closing tag counted as opened, the depth
    // would grow with each and pass the limit. The spaces in "<dict  />" check that the slash is
    // found even when it does not follow the name directly.
    for (int i = 0; i < 1000; ++i)
        empties += "<key>k" + std::to_string(i) + "</key><array/><key>d" + std::to_string(i) + "</key><dict  />";
    empties += "</dict></plist>";
    std::string error;
    // The two deep lists lie exactly on the limit, one level below those that the previous test
    // expects to be refused. Changing how depth is counted must keep both tests in step.
    for (const std::string &list :
         {qdtest::deepXmlInfo(qd::kPlistMaxDepth), qdtest::deepBinaryList(qd::kPlistMaxDepth + 1),
          qdtest::doublingBinaryList(8), flat, empties}) {
        CFTypeRef root = qd::parsePlist(list, &error);
        EXPECT_NE(root, nullptr) << error;
        if (root) CFRelease(root);
    }
    // Goes through all 32 pairs of widths with a key that ends in "A" where the refused lists had
    // a NUL. So the check for NUL has to find the right characters in every layout, and not just
    // refuse an unusual one.
    for (std::size_t width : {0, 1, 2, 4, 8, 16, 32, 4096}) {
        for (unsigned offsetWidth : {2u, 3u, 9u, 16u}) {
            SCOPED_TRACE("length " + std::to_string(width) + " bytes, offsets " + std::to_string(offsetWidth));
            qd::StringTable table;
            ASSERT_TRUE(qd::parseStrings(keyList(u'A', width, offsetWidth), &table, &error)) << error;
            // "A" is a literal of its own because it is a hex digit and would otherwise be taken
            // into the escape \xA9.
            EXPECT_EQ(table, (qd::StringTable{{"\xC3\xA9"
                                               "A",
                                               "x"}}));
        }
    }
}

TEST(PlistReader, RejectsGarbageAndDeepNesting)
{
    std::string error;
    EXPECT_EQ(qd::parsePlist("", &error), nullptr);
    // The header alone marks this as a binary list, but nothing after it is a usable trailer, so
    // it must fail with a message.
    EXPECT_EQ(qd::parsePlist("bplist00 truncated", &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(qd::parsePlist("<plist><dict><key>a</key>", &error), nullptr);

    // Every array is closed properly, so the depth is the only reason left to refuse this list.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 1000; ++i)
        deep += "<array>";
    for (int i = 0; i < 1000; ++i)
        deep += "</array>";
    deep += "</plist>";
    const long live = qd::liveObjectCount();
    CFTypeRef r = qd::parsePlist(deep, &error);
    // A list accepted by mistake is released before FAIL leaves the test, so that its objects do
    // not disturb later object counts.
    if (r) {
        CFRelease(r);
        FAIL() << "a plist nested 1000 deep was accepted";
    }
    // The refusal must also leave no half-built arrays behind.
    EXPECT_EQ(qd::liveObjectCount(), live);
}

}  // namespace
