// The bundle's data as the platform reads it: every string table of the
// source tree, the built bundle's titles in each language, and the built
// country table.
#include "platform_test.h"
#include "qd/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Both the key in every Localizable.strings and the English wording, so an untranslated title can
// be told by comparing with it.
const char *const kTitle = "Dial with Quilldial";

std::string readAll(const fs::path &path)
{
    // Binary mode keeps line endings and encoding bytes as they are, which the byte-for-byte table
    // comparison below relies on. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Language -> the title its source table gives.
std::map<std::string, std::string> sourceTitles()
{
    std::map<std::string, std::string> titles;
    for (const auto &dir : fs::directory_iterator(fs::path(QD_SOURCE_BUNDLE) / "Resources")) {
        if (dir.path().extension() != ".lproj")
            continue;
        qd::StringTable table;
        std::string error;
        int line = 0;
        // The folder name without its extension: "pt_BR.lproj" gives "pt_BR". The tests use it
        // again to build paths and as the value of LANGUAGE.
        const std::string lang = dir.path().stem().string();
        // A failure is recorded without leaving the loop, so one run reports the broken tables of
        // all languages. A language whose table lacks the title gets no entry in the map.
        if (!qd::parseStrings(readAll(dir.path() / "Localizable.strings"), &table, &error, &line))
            ADD_FAILURE() << lang << ": line " << line << ": " << error;
        auto it = table.find(kTitle);
        if (it == table.end())
            ADD_FAILURE() << lang << ": no \"" << kTitle << "\"";
        else
            titles[lang] = it->second;
    }
    return titles;
}

std::string utf8(CFStringRef s)
{
    // Room for 255 bytes and the terminator. A null or unconvertible string becomes a marker text,
    // which fails a comparison legibly and stays distinct from an empty string.
    char buffer[256] = {};
    if (!s || !CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<not a string>";
    return buffer;
}

// Keeps the developer's locale out of the tests: the variables that choose a language are cleared
// before each test and put back afterwards.
class BuiltBundle : public qdtest::PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        std::string error;
        bundle = qd::openBundle(QD_BUILT_BUNDLE, &error);
        ASSERT_NE(bundle, nullptr) << error;
        for (const char *var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            // The value is copied into a std::string before unsetenv, since getenv's pointer need
            // not outlive a change to the environment.
            if (const char *v = std::getenv(var))
                saved[var] = v;
            unsetenv(var);
        }
    }
    void TearDown() override
    {
        // Clearing first removes what a test has set; a variable that was unset before has no
        // entry in saved and so stays unset.
        for (const char *var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(var);
        for (const auto &[var, value] : saved)
            setenv(var.c_str(), value.c_str(), 1);
        PlatformTest::TearDown();
    }
    std::string title()
    {
        // The third argument is returned when the key is not found, so a missing translation shows
        // up as the English title. The result is owned here and released once its text is copied.
        CFStringRef s = CFBundleCopyLocalizedString(bundle, CFSTR("Dial with Quilldial"),
                                                    CFSTR("Dial with Quilldial"), nullptr);
        std::string text = utf8(s);
        if (s)
            CFRelease(s);
        return text;
    }
    CFBundleRef bundle = nullptr;
    std::map<std::string, std::string> saved;
};

}  // namespace

TEST(StringTables, EveryLanguageHasTheTitle)
{
    const auto titles = sourceTitles();
    for (const char *lang : {"en", "de", "fr", "es", "it", "nl", "pt", "sv", "da", "pl", "cs", "ja"})
        EXPECT_TRUE(titles.count(lang)) << lang << ".lproj missing";
    for (const auto &[lang, text] : titles) {
        EXPECT_NE(text.find("Quilldial"), std::string::npos) << lang << ": " << text;
        if (lang != "en") {
            EXPECT_NE(text, kTitle) << lang << " is not translated";
        }
    }
    EXPECT_EQ(titles.at("en"), kTitle);
}

TEST_F(BuiltBundle, TitleInEachLanguage)
{
    const auto titles = sourceTitles();
    // With no titles the loop below would pass without checking anything.
    ASSERT_FALSE(titles.empty());
    for (const auto &[lang, text] : titles) {
        const fs::path copy = fs::path(QD_BUILT_BUNDLE) / "Contents/Resources" / (lang + ".lproj") / "Localizable.strings";
        EXPECT_EQ(readAll(copy), readAll(fs::path(QD_SOURCE_BUNDLE) / "Resources" / (lang + ".lproj") / "Localizable.strings"))
            << lang << ": the build changed the table";
        // The same open bundle is asked again after each change, so the title has to follow the
        // environment at the time of the call.
        setenv("LANGUAGE", lang.c_str(), 1);
        EXPECT_EQ(title(), text) << "LANGUAGE=" << lang;
    }
    // A region's locale finds its language; an unknown one the development region's.
    unsetenv("LANGUAGE");
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(title(), titles.at("de"));
    // Brazil has a table of its own, which must win over "pt"; Portugal falls back to "pt".
    setenv("LC_ALL", "pt_BR.UTF-8", 1);
    EXPECT_EQ(title(), titles.at("pt_BR"));
    setenv("LC_ALL", "pt_PT.UTF-8", 1);
    EXPECT_EQ(title(), titles.at("pt"));
    setenv("LC_ALL", "eo.UTF-8", 1);
    EXPECT_EQ(title(), kTitle);
}

TEST_F(BuiltBundle, CountryTableReadsBack)
{
    const std::string source = readAll(fs::path(QD_SOURCE_BUNDLE) / "Info.plist.in");
    CFIndex entries = 0;
    // One countryISO key is counted per country. Two entries under the same dictionary key would
    // collapse into one, leaving the built table's count below this one.
    for (std::size_t at = source.find("<key>countryISO</key>"); at != std::string::npos;
         at = source.find("<key>countryISO</key>", at + 1))
        ++entries;
    // A template that could not be read would count 0 and stop here.
    ASSERT_GE(entries, 245);

    auto table = static_cast<CFDictionaryRef>(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CountryISOCodes")));
    ASSERT_NE(table, nullptr);
    // The cast above checks nothing, so the type is confirmed before any dictionary function is
    // used. The table belongs to the bundle and is not released.
    ASSERT_EQ(CFGetTypeID(table), CFDictionaryGetTypeID());
    EXPECT_EQ(CFDictionaryGetCount(table), entries);

    struct Row { const char *iso, *code, *idd, *ndd; };
    for (const Row &row : {Row{"DE", "49", "00", "0"}, Row{"US", "1", "011", "1"}, Row{"MX", "52", "00", ""},
                           Row{"IT", "39", "00", ""}, Row{"BY", "375", "810", "8"}}) {
        // CFSTR accepts only a literal, so a code held in a variable goes through
        // QDConstantString.
        auto country = static_cast<CFDictionaryRef>(CFDictionaryGetValue(table, QDConstantString(row.iso)));
        ASSERT_NE(country, nullptr) << row.iso;
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFDictionaryGetValue(country, CFSTR("countryISO")))), row.iso);
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFDictionaryGetValue(country, CFSTR("phoneCode")))), row.code);
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFDictionaryGetValue(country, CFSTR("phoneIDD")))), row.idd);
        // An empty trunk prefix is an empty string, not a missing one.
        EXPECT_EQ(utf8(static_cast<CFStringRef>(CFDictionaryGetValue(country, CFSTR("phoneNDD")))), row.ndd)
            << row.iso;
    }
}
