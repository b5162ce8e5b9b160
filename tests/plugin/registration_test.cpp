// Registration on small bundles made at test time, with Info.plist in XML and
// in binary form: the settings it loads, the lines it writes, the record.
#include "support.h"

#include "qd/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const char marker[] = "ZZZZZZ";  // a setting registration did not write

std::string entry(const std::string &key, const std::string &iso, const std::string &code, const std::string &idd,
                  const std::string &ndd)
{
    return "<key>" + key + "</key><dict><key>countryISO</key><string>" + iso +
           "</string><key>phoneCode</key><string>" + code + "</string><key>phoneIDD</key><string>" + idd +
           "</string><key>phoneNDD</key><string>" + ndd + "</string></dict>";
}

std::string table(const std::string &entries)
{
    return "<key>CountryISOCodes</key><dict>" + entries + "</dict>";
}

enum class Form { xml, binary };

// A bundle directory whose Info.plist holds the identifier and body.
class BundleDir {
public:
    BundleDir(const std::string &identifier, const std::string &body, Form form)
    {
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
            bytes.assign(bin, length);
            plist_to_bin_free(bin);
            plist_free(root);
        }
        std::ofstream(dir_ / "Contents" / "Info.plist", std::ios::binary) << bytes;
    }
    ~BundleDir() { fs::remove_all(dir_); }
    std::string path() const { return dir_.string(); }

private:
    fs::path dir_;
};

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
    for (char *s : {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD})
        std::memcpy(s, marker, sizeof marker);
}

std::string setting(const char *s)
{
    return std::string(s, strnlen(s, 7));
}

struct Expected {
    std::string iso, prefix, code, idd, ndd;
};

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
    bool record;
    Expected settings;
};

const std::string missingBundle = "ERROR: Missing " QUILLDIAL_BUNDLE_ID " info.plist!\n";
const std::string missingTable = "ERROR: Missing CountryISOCodes dict in plist!\n";
const Expected defaults{"XX", marker, "99", "00", "0"};

const std::string germanEntries =
    entry("AT", "AT", "43", "00", "0") + entry("DE", "de", "49", "00", "0") + entry("DE2", "DE", "4999", "99", "9");

class Registration : public testing::TestWithParam<Form> {
protected:
    void TearDown() override
    {
        qd::closeAllBundles();
        setLocale(nullptr);
    }
};

TEST_P(Registration, LoadsTheSettingsOfTheLocalesCountry)
{
    const std::string id = QUILLDIAL_BUNDLE_ID;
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
        {"a prefix of 7 characters leaves it empty", id,
         "<key>numberPrefix</key><string>0123456</string>" + table(germanEntries), "de_DE", "", true,
         {"de", "", "49", "00", "0"}},
        {"a prefix outside ASCII leaves it empty", id,
         "<key>numberPrefix</key><string>\xC3\xA9</string>" + table(germanEntries), "de_DE", "", true,
         {"de", "", "49", "00", "0"}},
        {"a prefix that is no string counts as absent", id,
         "<key>numberPrefix</key><integer>0</integer>" + table(germanEntries), "de_DE", "", true,
         {"de", marker, "49", "00", "0"}},
        {"entries that are no dictionary or lack a string countryISO are skipped", id,
         table("<key>a</key><string>DE</string><key>b</key><array><string>DE</string></array>"
               "<key>c</key><dict><key>countryISO</key><integer>1</integer></dict>"
               "<key>d</key><dict><key>phoneCode</key><string>1</string></dict>" +
               entry("e", "DE", "49", "00", "0")),
         "de_DE", "", true, {"DE", marker, "49", "00", "0"}},
        {"values that are not ASCII, too long or missing leave their setting empty", id,
         table("<key>DE</key><dict><key>countryISO</key><string>De</string>"
               "<key>phoneCode</key><string>\xEF\xBC\x94\xEF\xBC\x99</string>"
               "<key>phoneIDD</key><string>0000000</string></dict>"),
         "de_DE", "", true, {"De", marker, "", "", ""}},
        {"a value that is no string leaves its setting empty", id,
         table("<key>DE</key><dict><key>countryISO</key><string>DE</string>"
               "<key>phoneCode</key><integer>49</integer><key>phoneIDD</key><string>000000</string>"
               "<key>phoneNDD</key><string>0</string></dict>"),
         "de_DE", "", true, {"DE", marker, "", "000000", "0"}},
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
        BundleDir dir(c.identifier, c.body, GetParam());
        std::string error;
        ASSERT_NE(qd::openBundle(dir.path(), &error), nullptr) << error;
        setLocale(c.locale);
        markSettings();

        qdtest::StdoutCapture capture;
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        std::string beforeFlush = capture.unflushed();
        std::string out = capture.finish();

        EXPECT_EQ(beforeFlush, c.out);
        EXPECT_EQ(out, c.out);
        if (c.record)
            expectRecord(record);
        else
            EXPECT_EQ(record, nullptr);
        free(record);
        expectSettings(c.settings);
        qd::closeAllBundles();
    }
}

TEST_P(Registration, WritesTheDefaultsAsExactlyTheirBytes)
{
    BundleDir dir(QUILLDIAL_BUNDLE_ID, table(""), GetParam());
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);
    markSettings();
    ABActionCallbacks *record = ABActionRegisterCallbacks();
    expectRecord(record);
    free(record);
    EXPECT_EQ(0, std::memcmp(countryISO, "XX\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneCode, "99\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneIDD, "00\0ZZZ", 7));
    EXPECT_EQ(0, std::memcmp(phoneNDD, "0\0ZZZZ", 7));
    EXPECT_EQ(0, std::memcmp(numberPrefix, marker, 7));
}

INSTANTIATE_TEST_SUITE_P(InfoPlist, Registration, testing::Values(Form::xml, Form::binary),
                         [](const testing::TestParamInfo<Form> &info) {
                             return info.param == Form::xml ? "Xml" : "Binary";
                         });

TEST(RegistrationLimits, ScansTheFirst65535EntriesOnly)
{
    // 65,537 entries: FR is the last that is scanned, DE the first that is not.
    std::string entries;
    for (int i = 0; i < 65534; ++i)
        entries += "<key>k" + std::to_string(i) + "</key><dict><key>countryISO</key><string>QQ</string></dict>";
    entries += entry("fr", "FR", "33", "00", "0") + entry("de", "DE", "49", "00", "0") +
               entry("de2", "DE", "49", "00", "0");
    BundleDir dir(QUILLDIAL_BUNDLE_ID, table(entries), Form::xml);
    ASSERT_NE(qd::openBundle(dir.path(), nullptr), nullptr);

    for (auto [locale, expected] : {std::pair<const char *, Expected>{"fr_FR", {"FR", marker, "33", "00", "0"}},
                                    {"de_DE", defaults}}) {
        SCOPED_TRACE(locale);
        setLocale(locale);
        markSettings();
        qdtest::StdoutCapture capture;
        ABActionCallbacks *record = ABActionRegisterCallbacks();
        EXPECT_EQ(capture.finish(), "");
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
    qdtest::failMalloc(2);
    ABActionCallbacks *record = ABActionRegisterCallbacks();
    qdtest::failMalloc(0);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_EQ(record, nullptr);
    expectSettings({"de", marker, "49", "00", "0"});

    // The entry array: read as a table without a match.
    markSettings();
    qdtest::StdoutCapture capture2;
    qdtest::failMalloc(1);
    record = ABActionRegisterCallbacks();
    qdtest::failMalloc(0);
    EXPECT_EQ(capture2.finish(), "");
    expectRecord(record);
    free(record);
    expectSettings(defaults);

    qd::closeAllBundles();
    setLocale(nullptr);
}

}  // namespace
