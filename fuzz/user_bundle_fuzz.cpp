// The host's reading of the per-user bundle: an Info.plist (XML or binary)
// from the input, put in the per-user copy of a private folder
// (XDG_DATA_HOME and HOME point inside it), read as the host reads it.
//
// Input: a byte whose lowest bit says whether the copy was made from the
// built bundle (its resources linked there, so a refresh leaves it alone when
// it holds the built bundle's digest) or from somewhere else (a refresh makes
// it anew); the rest is the copy's Info.plist.
//
// Checked, against the foundation's own reader of the same bytes as a model:
// - a list the guarded reader refuses (or that is no dictionary) gives an
//   error and no settings at all, from readUserSettings, bundlePrefix and
//   countryCodes alike; the foundation reader refuses it too;
// - a list it reads gives the settings it holds: the "QuilldialUser"
//   dictionary's prefix, country and phone strings (or, without that
//   dictionary, the top-level numberPrefix as the prefix, none being ""),
//   the top-level numberPrefix for "prefix show", and the countryISO
//   strings of the country table, in order;
// - the country and phone chosen from those settings as "country show" and
//   a dial do it: the setting is taken when the table has it (ignoring
//   case), else a warning; no message shows a control character raw;
// - a refresh against the built bundle fails on a list that cannot be read
//   and leaves it as it was; else it loses no setting, takes the prefix and
//   table of the built bundle where the user set none, and leaves a copy
//   made from the built bundle (none when no setting was left); a copy
//   already made from it, with its digest, is not touched;
// - nothing is written outside the per-user folder, nothing is left there
//   but the copy and the writers' lock, the built bundle is untouched.
#include "common/text.h"
#include "dial/phone_choice.h"
#include "fuzz_support.h"
#include "settings/country.h"
#include "settings/user_bundle.h"
#include "settings/user_settings.h"
#include "shown_text.h"

#include "qd/bundle.h"
#include "qd/object.h"
#include "qd/plist_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using qd::host::UserSettings;

namespace {

std::string gRoot;  // the private folder
std::string gBase;  // the built bundle
std::string gBaseInfo;

const char kBaseInfo[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Quilldial</string>
  <key>numberPrefix</key><string>0</string>
  <key>CountryISOCodes</key>
  <dict>
    <key>0</key><dict><key>countryISO</key><string>DE</string></dict>
    <key>1</key><dict><key>countryISO</key><string>US</string></dict>
  </dict>
</dict>
</plist>
)";

void removeRoot() { fs::remove_all(gRoot); }

using fuzzsupport::writeFile;

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

using fuzzcheck::holdsControl;

// A message the host shows: UTF-8 with no control character raw.
bool shownSafely(const std::string &s) { return qd::host::validUtf8(s) && !holdsControl(s); }

CFTypeRef item(CFTypeRef dict, const char *key)
{
    if (!dict || CFGetTypeID(dict) != CFDictionaryGetTypeID()) return nullptr;
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return v;
}

bool isDictionary(CFTypeRef v) { return v && CFGetTypeID(v) == CFDictionaryGetTypeID(); }

std::optional<std::string> stringOf(CFTypeRef v)
{
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return std::nullopt;
    return qd::toUtf8(static_cast<CFStringRef>(v));
}

// What the host should read from the list the foundation reader gave.
struct Model {
    UserSettings settings;
    std::optional<std::string> topPrefix;
    std::vector<std::string> codes;
    std::optional<std::string> digest;  // of the bundle the copy was made from
};

Model modelOf(CFTypeRef info)
{
    Model m;
    m.topPrefix = stringOf(item(info, "numberPrefix"));
    CFTypeRef own = item(info, "QuilldialUser");
    if (isDictionary(own)) {
        m.settings.prefix = stringOf(item(own, "numberPrefix"));
        m.settings.country = stringOf(item(own, "country"));
        m.settings.phone = stringOf(item(own, "phone"));
        m.digest = stringOf(item(own, "bundleDigest"));
    } else {
        m.settings.prefix = m.topPrefix.value_or("");
    }
    CFTypeRef table = item(info, "CountryISOCodes");
    if (isDictionary(table)) {
        auto dict = static_cast<CFDictionaryRef>(table);
        std::vector<const void *> entries(static_cast<std::size_t>(CFDictionaryGetCount(dict)));
        CFDictionaryGetKeysAndValues(dict, nullptr, entries.data());
        for (const void *entry : entries) {
            std::optional<std::string> iso = stringOf(item(static_cast<CFTypeRef>(entry), "countryISO"));
            if (iso && !iso->empty()) m.codes.push_back(*iso);
        }
    }
    return m;
}

// A string the host read is the one the model read; bytes that are not UTF-8
// the foundation reader turns into text of its own, the host keeps them.
bool sameText(const std::optional<std::string> &host, const std::optional<std::string> &model)
{
    if (!host || !model) return !host && !model;
    return *host == *model || !qd::host::validUtf8(*host);
}

bool sameSettings(const UserSettings &host, const UserSettings &model)
{
    return sameText(host.prefix, model.prefix) && sameText(host.country, model.country) &&
           sameText(host.phone, model.phone);
}

bool sameLetters(std::string a, std::string b)
{
    auto upper = [](std::string &s) {
        for (char &c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    };
    upper(a);
    upper(b);
    return a == b;
}

// The country and phone chosen from the settings, as "country show" and a dial choose them.
void checkChoices(const UserSettings &settings, const std::vector<std::string> &codes)
{
    qd::host::CountryChoice choice;
    std::string error;
    check(qd::host::chooseCountry(codes, "", settings.country, &choice, &error));
    bool inTable = false;
    if (settings.country && !settings.country->empty())
        for (const std::string &c : codes)
            if (sameLetters(c, *settings.country)) inTable = true;
    check(choice.chosen == inTable);
    check(choice.warning.empty() == (!settings.country || inTable));
    if (inTable) check(sameLetters(choice.code, *settings.country));
    check(shownSafely(choice.warning));
    check(shownSafely(qd::host::defaultsNote(choice)));
    if (settings.phone) {
        std::string why;
        if (!qd::host::parsePhoneChoice(*settings.phone, &why)) check(!why.empty() && shownSafely(why));
    }
}

// The per-user folder holds the copy and the writers' lock (and a readers' lock), nothing else.
void checkNoLeftovers(const std::string &dataDir)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dataDir, ec)) {
        const std::string n = e.path().filename().string();
        check(n == "Quilldial.bundle" ||
              (n.rfind("Quilldial.bundle.", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".lock") == 0));
    }
    check(!ec);
    std::set<std::string> top;
    for (const auto &e : fs::directory_iterator(gRoot))
        top.insert(e.path().filename().string());
    check(top == (std::set<std::string>{"base", "data", "home"}));
    check(fs::is_empty(gRoot + "/home"));
    check(readFile(gBase + "/Contents/Info.plist") == gBaseInfo);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gRoot = fuzzsupport::privateFolder("user");
    std::atexit(removeRoot);
    gBase = gRoot + "/base/Quilldial.bundle";
    fs::create_directories(gBase + "/Contents/Linux");
    fs::create_directories(gBase + "/Contents/Resources");
    fs::create_directories(gRoot + "/home");
    fs::create_directories(gRoot + "/data");
    writeFile(gBase + "/Contents/Linux/Quilldial", "");
    gBaseInfo = kBaseInfo;
    writeFile(gBase + "/Contents/Info.plist", gBaseInfo);
    setenv("XDG_DATA_HOME", (gRoot + "/data").c_str(), 1);
    setenv("HOME", (gRoot + "/home").c_str(), 1);
    for (const char *v : {"LC_ALL", "LC_TELEPHONE", "LANG"})
        unsetenv(v);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const bool madeFromBase = data[0] & 1;
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    const long objectsBefore = qd::liveObjectCount();

    const std::string copy = qd::host::userBundleDir();
    check(copy == gRoot + "/data/quilldial/Quilldial.bundle");
    fs::remove_all(gRoot + "/data/quilldial");
    fs::create_directories(copy + "/Contents/Linux");
    writeFile(copy + "/Contents/Info.plist", bytes);
    if (madeFromBase) fs::create_directory_symlink(gBase + "/Contents/Resources", copy + "/Contents/Resources");

    // The model: the foundation's reader of the same bytes.
    std::string why;
    CFTypeRef info = qd::parsePlist(bytes, &why);
    const bool readable = isDictionary(info);
    Model want;
    if (readable) want = modelOf(info);
    if (info) CFRelease(info);

    UserSettings got;
    std::string error;
    const bool read = qd::host::readUserSettings(&got, &error);
    check(read == readable);
    if (!read) {
        // An error, never part of the settings.
        check(!error.empty() && got.empty() && shownSafely(error));
    } else {
        check(error.empty());
        check(sameSettings(got, want.settings));
    }

    error.clear();
    const std::optional<std::string> prefix = qd::host::bundlePrefix(copy, &error);
    check(error.empty() == readable);
    check(readable ? sameText(prefix, want.topPrefix) : !prefix);

    std::vector<std::string> codes{"stale"};
    error.clear();
    check(qd::host::countryCodes(copy, &codes, &error) == readable);
    check(codes.size() == want.codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
        check(sameText(codes[i], want.codes[i]));
    if (readable) checkChoices(got, codes);

    // A refresh against the built bundle.
    const std::string before = readFile(copy + "/Contents/Info.plist");
    error.clear();
    const bool refreshed = qd::host::refreshUserBundle(gBase, &error);
    const std::string after = readFile(copy + "/Contents/Info.plist");
    if (madeFromBase && readable && want.digest == qd::host::bundleDigest(gBase)) {
        // Already made from it as it is: left alone.
        check(refreshed && after == before);
    } else if (!readable) {
        check(!refreshed && !error.empty() && after == before);
    } else {
        check(refreshed && error.empty());
        UserSettings again;
        check(qd::host::readUserSettings(&again, &error));
        check(again == got);
        if (got.empty()) {
            // Nothing of the user's in it: the copy is not needed, and gone.
            check(!fs::exists(copy));
            checkNoLeftovers(gRoot + "/data/quilldial");
            check(qd::liveObjectCount() == objectsBefore);
            return 0;
        }
        check(qd::host::canonicalPath(qd::host::userBundleBase()) == qd::host::canonicalPath(gBase));
        // The prefix the plug-in reads: the user's, none when cleared, else the built bundle's.
        const std::string expected = got.prefix ? *got.prefix : "0";
        const std::optional<std::string> now = qd::host::bundlePrefix(copy, &error);
        check(error.empty() && now.value_or("") == expected);
        std::vector<std::string> table;
        check(qd::host::countryCodes(copy, &table, &error));
        check(table == (std::vector<std::string>{"DE", "US"}));
    }
    checkNoLeftovers(gRoot + "/data/quilldial");
    check(qd::liveObjectCount() == objectsBefore);
    return 0;
}
