// Registration on small bundles made at test time, with Info.plist in XML and
// in binary form: the settings it loads, the lines it writes, the record.
#include "plugin_lines.h"
#include "support.h"

#include "qd/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace printed = qdtest::printed;

namespace fs = std::filesystem;

namespace {

// Checks what ABActionRegisterCallbacks loads, prints and returns for a given Info.plist and
// locale. Each test writes a temporary bundle, opens it and sets the locale. Most then fill the
// global settings with this marker, so that a setting left alone can be told from one written with
// a default. After the call they compare the output, the returned record and the settings. The
// settings, the environment and the open bundles are shared by the whole process, so they are set
// anew or cleared between cases.
const char marker[] = "ZZZZZZ";  // a setting registration did not write

// One country entry with all four strings. The texts go into the XML unescaped, so they must
// already be valid there. Cases that need a missing or non-string value write their dictionary by
// hand.
std::string entry(const std::string &key, const std::string &iso, const std::string &code, const std::string &idd,
                  const std::string &ndd)
{
    return "<key>" + key + "</key><dict><key>countryISO</key><string>" + iso +
           "</string><key>phoneCode</key><string>" + code + "</string><key>phoneIDD</key><string>" + idd +
           "</string><key>phoneNDD</key><string>" + ndd + "</string></dict>";
}

// Empty entries give a table that is present but has nothing in it, which is a different case from
// having no table.
std::string table(const std::string &entries)
{
    return "<key>CountryISOCodes</key><dict>" + entries + "</dict>";
}

enum class Form { xml, binary };

// A bundle directory whose Info.plist holds the identifier and body.
class BundleDir {
public:
    // Both forms start from the same XML text, so a difference in results between them comes from
    // reading the file and not from the fixture.
    BundleDir(const std::string &identifier, const std::string &body, Form form)
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char path[] = "/tmp/qd-plugin-bundle-XXXXXX";
        dir_ = mkdtemp(path);
        fs::create_directories(dir_ / "Contents");
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>CFBundleIdentifier</key><string>" +
                          identifier + "</string>" + body + "</dict></plist>\n";
        std::string bytes = xml;
        if (form == Form::binary) {
            plist_t root = nullptr;
            plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
            EXPECT_NE(root, nullptr) << "fixture is no plist";
            char *bin = nullptr;
            uint32_t length = 0;
            plist_to_bin(root, &bin, &length);
            // Binary plists contain zero bytes, so the length has to be passed on.
            bytes.assign(bin, length);
            plist_to_bin_free(bin);
            plist_free(root);
        }
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before any test opens the bundle.
        std::ofstream(dir_ / "Contents" / "Info.plist", std::ios::binary) << bytes;
    }
    ~BundleDir() { fs::remove_all(dir_); }
    std::string path() const { return dir_.string(); }

private:
    fs::path dir_;
};

// Null leaves all three variables unset, which is how the tests clean up. Clearing them first also
// keeps the locale of the machine out of the result.
void setLocale(const char *lcAll)
{
    unsetenv("LC_ALL");
    unsetenv("LC_TELEPHONE");
    unsetenv("LANG");
    if (lcAll)
        setenv("LC_ALL", lcAll, 1);
}

void markSettings()
{
    // Copies seven bytes, six letters and the NUL, so each setting starts as a full, terminated
    // string.
    for (char *s : {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD})
        std::memcpy(s, marker, sizeof marker);
}

// Stops after seven bytes. A setting without its NUL then comes back as seven characters and
// matches no expected value.
std::string setting(const char *s)
{
    return std::string(s, strnlen(s, 7));
}

struct Expected {
    std::string iso, prefix, code, idd, ndd;
};

// A field that expects the marker says that registration must not have touched that setting.
void expectSettings(const Expected &e)
{
    EXPECT_EQ(setting(countryISO), e.iso);
    EXPECT_EQ(setting(numberPrefix), e.prefix);
    EXPECT_EQ(setting(phoneCode), e.code);
    EXPECT_EQ(setting(phoneIDD), e.idd);
    EXPECT_EQ(setting(phoneNDD), e.ndd);
    for (const char *s : {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD})
        EXPECT_LE(strnlen(s, 7), 6u) << "a setting without its NUL";
}

// The ASSERT returns before a null record could be read. The functions are compared by address, so
// the record must point to the exported callbacks themselves.
void expectRecord(ABActionCallbacks *record)
{
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->version, 0u);
    EXPECT_EQ(record->property, &actionProperty);
    EXPECT_EQ(record->title, &actionTitle);
    EXPECT_EQ(record->enabled, &actionEnabled);
    EXPECT_EQ(record->selected, &actionSelected);
}

struct Case {
    const char *name;
    std::string identifier;
    std::string body;
    const char *locale;
    std::string out;  // written, and flushed, before the call returns
    // False means that the call must return null.
    bool record;
    Expected settings;
};

const std::string missingBundle = printed::missingInfoPlist(QUILLDIAL_BUNDLE_ID);
const std::string missingTable = printed::kMissingCountryTable;
// The prefix stays at the marker because it is not part of a country entry; the defaults cover
// only the other four.
const Expected defaults{"XX", marker, "99", "00", "0"};

// Two entries match DE. The second has values of its own (4999, 99, 9), so taking the last match
// instead of the first would show in three settings.
const std::string germanEntries =
    entry("AT", "AT", "43", "00", "0") + entry("DE", "de", "49", "00", "0") + entry("DE2", "DE", "4999", "99", "9");

class Registration : public qdtest::PlatformTestWithParam<Form> {
protected:
    // Runs after each test in both forms, so a locale set by one does not choose the country for
    // the next.
    void TearDown() override
    {
        setLocale(nullptr);
        PlatformTestWithParam::TearDown();
    }
};

TEST_P(Registration, LoadsTheSettingsOfTheLocalesCountry)
{
    const std::string id = QUILLDIAL_BUNDLE_ID;
    // Each row is a whole registration. Example: with "de_DE.UTF-8" and the German entries, AT is
    // passed over and "de" matches DE regardless of case, so the settings become "de", 49, 00 and
    // 0 while the prefix keeps its marker. Refused values are replaced one by one: a bad phoneCode
    // gives "99" and leaves a good phoneIDD of the same entry in place.
    const Case cases[] = {
        {"case-insensitive match keeps the entry's case; the first equal code wins", id, table(germanEntries),
         "de_DE.UTF-8", "", true, {"de", marker, "49", "00", "0"}},
        {"keys of the table make no difference", id,
         table(entry("", "AT", "43", "00", "0") + entry("zz 9", "de", "49", "00", "0") +
               entry("0", "DE", "4999", "99", "9")),
         "de_DE@euro", "", true, {"de", marker, "49", "00", "0"}},
        {"whole codes are compared", id, table(entry("US", "USA", "1", "011", "1")), "en_US.UTF-8", "", true,
         defaults},
        {"no match gives the defaults", id, table(germanEntries), "fr_FR.UTF-8", "", true, defaults},
        {"an empty table gives the defaults", id, table(""), "de_DE.UTF-8", "", true, defaults},
        {"a locale without a country matches no entry, not even an empty code", id,
         table(entry("none", "", "1", "2", "3") + germanEntries), "C", "", true, defaults},
        {"a prefix of 6 characters is copied whole", id,
         "<key>numberPrefix</key><string>0#*123</string>" + table(germanEntries), "de_DE", "", true,
         {"de", "0#*123", "49", "00", "0"}},
        // A refused setting: an "ERROR: " line naming it, and the default or no prefix in its place.
        {"a prefix of 7 characters is refused", id,
         "<key>numberPrefix</key><string>0123456</string>" + table(germanEntries), "de_DE",
         "ERROR: numberPrefix \"0123456\" refused: only digits, \"*\" and \"#\", at most 6; no prefix used\n", true,
         {"de", "", "49", "00", "0"}},
        {"a prefix outside ASCII is refused", id,
         "<key>numberPrefix</key><string>\xC3\xA9</string>" + table(germanEntries), "de_DE",
         "ERROR: numberPrefix \"\\u00e9\" refused: only digits, \"*\" and \"#\", at most 6; no prefix used\n", true,
         {"de", "", "49", "00", "0"}},
        {"a prefix that is no string is refused", id,
         "<key>numberPrefix</key><integer>0</integer>" + table(germanEntries), "de_DE",
         "ERROR: numberPrefix is not a string; no prefix used\n", true, {"de", "", "49", "00", "0"}},
        {"control bytes and separators never reach a setting; the lines show them escaped", id,
         "<key>numberPrefix</key><string>9&#13;&#10;ATH</string>" +
             table("<key>DE</key><dict><key>countryISO</key><string>DE</string>"
                   "<key>phoneCode</key><string>4\x1b[2J</string><key>phoneIDD</key><string>0\x07</string>"
                   "<key>phoneNDD</key><string>0;ATH</string></dict>"),
         "de_DE",
         "ERROR: numberPrefix \"9\\x0d\\x0aATH\" refused: only digits, \"*\" and \"#\", at most 6; no prefix used\n"
         "ERROR: phoneCode \"4\\x1b[2J\" of country entry DE refused: only digits, at most 6; \"99\" used\n"
         "ERROR: phoneIDD \"0\\x07\" of country entry DE refused: only digits, at most 6; \"00\" used\n"
         "ERROR: phoneNDD \"0;ATH\" of country entry DE refused: only digits, at most 6; \"0\" used\n",
         true, {"DE", "", "99", "00", "0"}},
        {"a prefix of dial characters is kept; \"*\" and \"#\" are refused in the entry", id,
         "<key>numberPrefix</key><string>*31#</string>" +
             table(entry("DE", "DE", "49", "00", "#0") + entry("AT", "AT", "43", "00", "0")),
         "de_DE", "ERROR: phoneNDD \"#0\" of country entry DE refused: only digits, at most 6; \"0\" used\n", true,
         {"DE", "*31#", "49", "00", "0"}},
        {"values that are not ASCII, too long or missing are refused", id,
         table("<key>DE</key><dict><key>countryISO</key><string>De</string>"
               "<key>phoneCode</key><string>\xEF\xBC\x94\xEF\xBC\x99</string>"
               "<key>phoneIDD</key><string>0000000</string></dict>"),
         "de_DE",
         "ERROR: phoneCode \"\\uff14\\uff19\" of country entry De refused: only digits, at most 6; \"99\" used\n"
         "ERROR: phoneIDD \"0000000\" of country entry De refused: only digits, at most 6; \"00\" used\n"
         "ERROR: phoneNDD missing from country entry De; \"0\" used\n",
         true, {"De", marker, "99", "00", "0"}},
        {"a value that is no string is refused", id,
         table("<key>DE</key><dict><key>countryISO</key><string>DE</string>"
               "<key>phoneCode</key><integer>49</integer><key>phoneIDD</key><string>000000</string>"
               "<key>phoneNDD</key><string></string></dict>"),
         "de_DE", "ERROR: phoneCode of country entry DE is not a string; \"99\" used\n", true,
         {"DE", marker, "99", "000000", ""}},
        {"only the chosen entry is checked", id,
         table(entry("FR", "FR", "33;", "00", "x") + entry("DE", "DE", "49", "00", "0")), "de_DE", "", true,
         {"DE", marker, "49", "00", "0"}},
        {"a missing bundle: its line, no setting written", "org.example.Other", table(germanEntries), "de_DE",
         missingBundle, false, {marker, marker, marker, marker, marker}},
        {"a missing table after the prefix: the prefix is written", id,
         "<key>numberPrefix</key><string>9</string>", "de_DE", missingTable, false,
         {marker, "9", marker, marker, marker}},
        {"a table that is no dictionary counts as missing", id,
         "<key>CountryISOCodes</key><array><dict><key>countryISO</key><string>DE</string></dict></array>",
         "de_DE", missingTable, false, {marker, marker, marker, marker, marker}},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row and removed at the end of it, so no row sees the plist of
        // another.
        BundleDir dir(c.identifier, c.body, GetParam());
        std::string error;
        ASSERT_NE(qd::openBundle(dir.path(), &error), nullptr) << error;
        setLocale(c.locale);
        // Must come after the bundle is open and before the call, or settings from the previous
        // row could pass for this row's.
        markSettings();

        qdtest::StdoutCapture capture;
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        // Read before finish(), so lines still waiting in the stdio buffer would be missing here
        // though present in the second string.
        std::string beforeFlush = capture.unflushed();
        std::string out = capture.finish();

        EXPECT_EQ(beforeFlush, c.out);
        EXPECT_EQ(out, c.out);
        if (c.record)
            expectRecord(record);
        else
            EXPECT_EQ(record, nullptr);
        // The caller owns the record. For the rows that expect null, free does nothing.
        free(record);
        expectSettings(c.settings);
        // Nearly all rows use the same identifier, so a bundle left open could be found in place
        // of the next one.
        qd::closeAllBundles();
    }
}

TEST_P(Registration, WritesTheDefaultsAsExactlyTheirBytes)
{
    // The table is empty, so the defaults apply whatever locale is set.
    BundleDir dir(QUILLDIAL_BUNDLE_ID, table(""), GetParam());
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);
    markSettings();
    ABActionCallbacks *record = ABActionRegisterCallbacks();
    expectRecord(record);
    free(record);
    // Three bytes are written over the marker, "XX" and its NUL, and the three Z behind them must
    // survive. The seventh byte is the marker's own NUL, matched by the one that ends the literal.
    // A copy that padded the whole field would fail here.
    EXPECT_EQ(0, std::memcmp(countryISO, "XX\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneCode, "99\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneIDD, "00\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneNDD, "0\0ZZZZ", 7));
    // No prefix in the bundle means no write at all, not an empty string.
    EXPECT_EQ(0, std::memcmp(numberPrefix, marker, 7));
}

TEST_P(Registration, KeepsTheTrunkPrefixOfEveryCallingCode)
{
    const std::string bare = "<key>noNumberBeginsWithNDD</key><true/>";
    // Like entry(), but the key doubles as the country code, the IDD is fixed at 00, and more can
    // add further keys to the dictionary.
    auto withKeys = [](const std::string &key, const std::string &code, const std::string &ndd,
                       const std::string &more) {
        return "<key>" + key + "</key><dict><key>countryISO</key><string>" + key +
               "</string><key>phoneCode</key><string>" + code + "</string><key>phoneIDD</key><string>00</string>"
               "<key>phoneNDD</key><string>" + ndd + "</string>" + more + "</dict>";
    };
    // Several entries share a code on purpose. GB and JE agree on 44, so prefix and flag both
    // stay. RU lacks the flag that KZ has, so 7 keeps "8" without it. XA and XB give 99 the
    // prefixes "0" and "00", so it is known but has neither prefix nor flag.
    BundleDir dir(QUILLDIAL_BUNDLE_ID,
                  table(withKeys("GB", "44", "0", bare) + withKeys("JE", "44", "0", bare) +
                        withKeys("RU", "7", "8", "") + withKeys("KZ", "7", "8", bare) +
                        withKeys("US", "1", "1", "<key>nationalNumberLength</key><string>10</string>" + bare) +
                        withKeys("HU", "36", "06", "<key>noNumberBeginsWithNDD</key><string>yes</string>") +
                        withKeys("IT", "39", "", bare) + withKeys("XA", "99", "0", bare) +
                        withKeys("XB", "99", "00", bare) + withKeys("XC", "0", "0", bare) +
                        withKeys("XD", "1234", "0", bare) + withKeys("XE", "98", "0;", bare)),
                  GetParam());
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);
    struct Code {
        int code;
        const char *ndd;
        UInt8 flags;
    };
    // 123 has no entry of its own. It is checked because 1234 cut to three digits would land
    // there.
    const Code expected[] = {
        {44, "0", callingCodeKnown | callingCodeBareNDD},
        // Shared codes keep only what every entry says.
        {7, "8", callingCodeKnown},
        {1, "1", callingCodeKnown | callingCodeBareNDD},
        // The flag is a boolean.
        {36, "06", callingCodeKnown},
        {39, "", callingCodeKnown | callingCodeBareNDD},
        // Entries of one code that disagree leave it without a prefix.
        {99, "", callingCodeKnown},
        // Codes of other lengths, and bad prefixes, are not kept.
        {0, "", 0},
        {123, "", 0},
        {98, "", 0},
    };
    // The results for the calling codes are the same in both rounds: they come from the whole
    // table, not from the entry chosen by the locale.
    for (const char *locale : {"en_US", "de_DE"}) {
        SCOPED_TRACE(locale);
        setLocale(locale);
        // Filled with junk so that codes without an entry must be cleared by registration and are
        // not zero by chance.
        std::memset(callingCodes, 0x5A, sizeof callingCodes);
        // An impossible leftover, which has to be overwritten even when no entry matches.
        nationalNumberLength = 99;
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        expectRecord(record);
        free(record);
        for (const Code &c : expected) {
            SCOPED_TRACE(c.code);
            EXPECT_EQ(std::string(callingCodes[c.code].ndd), c.ndd);
            EXPECT_EQ(callingCodes[c.code].flags, c.flags);
        }
        // No entry has code 49, so its flags must have been reset from the fill to 0.
        EXPECT_EQ(callingCodes[49].flags, 0);
        // The length belongs to the chosen entry only.
        EXPECT_EQ(nationalNumberLength, std::string(locale) == "en_US" ? 10 : 0);
    }
}

TEST_P(Registration, RefusesABadNationalNumberLength)
{
    // Zero, 64, a number with a letter behind it, and a plist integer where a string is required.
    // The string "10" is accepted in the test above.
    for (const char *value : {"<string>0</string>", "<string>64</string>", "<string>1x</string>", "<integer>10</integer>"}) {
        SCOPED_TRACE(value);
        BundleDir dir(QUILLDIAL_BUNDLE_ID,
                      table("<key>US</key><dict><key>countryISO</key><string>US</string>"
                            "<key>phoneCode</key><string>1</string><key>phoneIDD</key><string>011</string>"
                            "<key>phoneNDD</key><string>1</string><key>nationalNumberLength</key>" +
                            std::string(value) + "</dict>"),
                      GetParam());
        ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);
        setLocale("en_US");
        // Starts from neither 0 nor a value in the list, so the 0 expected below must have been
        // written by the call.
        nationalNumberLength = 99;
        qdtest::StdoutCapture capture;
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        std::string out = capture.finish();
        free(record);
        EXPECT_EQ(nationalNumberLength, 0);
        // rfind with position 0 looks only at the start of the text, so the output has to begin
        // with this error.
        EXPECT_EQ(out.rfind("ERROR: nationalNumberLength ", 0), 0u) << out;
        EXPECT_NE(out.find(" country entry US "), std::string::npos) << out;
        qd::closeAllBundles();
    }
}

// Runs each test of the suite once with an XML plist and once with a binary one. The returned word
// becomes the end of the test's name, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(InfoPlist, Registration, testing::Values(Form::xml, Form::binary),
                         [](const testing::TestParamInfo<Form> &form) {
                             return form.param == Form::xml ? "Xml" : "Binary";
                         });

TEST(RegistrationLimits, ScansTheFirst65535EntriesOnly)
{
    // 65,537 entries: FR is the last that is scanned, DE the first that is not.
    std::string entries;
    // The fillers use QQ, which neither locale asks for. With 65,534 of them FR is entry 65,535,
    // and the two DE entries are 65,536 and 65,537.
    for (int i = 0; i < 65534; ++i)
        entries += "<key>k" + std::to_string(i) + "</key><dict><key>countryISO</key><string>QQ</string></dict>";
    entries += entry("fr", "FR", "33", "00", "0") + entry("de", "DE", "49", "00", "0") +
               entry("de2", "DE", "49", "00", "0");
    BundleDir dir(QUILLDIAL_BUNDLE_ID, table(entries), Form::xml);
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);

    // The two locales test both sides of the limit: FR must still be found, while DE falls back to
    // the defaults although the table holds it twice.
    for (auto [locale, expected] : {std::pair<const char *, Expected>{"fr_FR", {"FR", marker, "33", "00", "0"}},
                                    {"de_DE", defaults}}) {
        SCOPED_TRACE(locale);
        setLocale(locale);
        markSettings();
        qdtest::StdoutCapture capture;
        // The line about the limit is expected in both rounds, so it does not depend on whether a
        // match was found earlier.
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        // The entries past the limit are never read, and a line says so.
        EXPECT_EQ(capture.finish(),
                  "ERROR: CountryISOCodes holds 65537 entries; those past the 65535th are not read\n");
        expectRecord(record);
        free(record);
        expectSettings(expected);
    }
    qd::closeAllBundles();
    setLocale(nullptr);
}

TEST(RegistrationLimits, AllocationFailures)
{
    BundleDir dir(QUILLDIAL_BUNDLE_ID, table(germanEntries), Form::xml);
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);
    setLocale("de_DE");

    // The record: null and no line, the settings loaded.
    markSettings();
    qdtest::StdoutCapture capture;
    // The number picks which allocation fails. The entry array is the first and the record the
    // second, so here the settings are already loaded when the failure comes.
    qdtest::failMalloc(2);
    ABActionCallbacks *record = ABActionRegisterCallbacks();
    // Turned off before the checks, which allocate memory themselves.
    qdtest::failMalloc(0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(record, nullptr);
    expectSettings({"de", marker, "49", "00", "0"});

    // The entry array: read as a table without a match.
    markSettings();
    qdtest::StdoutCapture capture2;
    qdtest::failMalloc(1);
    // The pointer can be reused without a free, as the first call returned null.
    record = ABActionRegisterCallbacks();
    qdtest::failMalloc(0);
    EXPECT_EQ(capture2.finish(), "");
    // Losing the entry array does not stop registration: the record is still returned, and only
    // the country's values give way to the defaults.
    expectRecord(record);
    free(record);
    expectSettings(defaults);

    qd::closeAllBundles();
    setLocale(nullptr);
}

}  // namespace
