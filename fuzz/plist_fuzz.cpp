// The Info.plist reader, registration on what it read, and the action's
// title from the bundle's string table, in a locale the input chooses.
//
// Input: a length byte (modulo 25) and that many bytes of locale name (set
// as LC_ALL, so that every form, with and without a country, is tried);
// two length bytes (little-endian, at most what is left) and that many bytes
// of Localizable.strings, written into the .lproj folder of the locale's
// first language; the rest is the Info.plist.
//
// Checked:
// - the checks before libplist: a list they pass is read by libplist (a
//   binary one always) into a tree no deeper than the limit, as deep as they
//   measured (a binary one also with the objects they counted), with no NUL
//   in a string; a binary list they call broken is one libplist fails on;
//   the tree reader and the foundation reader agree;
// - registration against a model of its rules: the prefix is the
//   numberPrefix string when it is 1 to 6 digits, "*" and "#", else empty;
//   the first entry (of the first 65,535) whose countryISO matches the
//   locale's country ignoring case gives the settings, each its string when
//   valid (digits, at most 6) else its default, and its national number
//   length when that is 1 to 63; no match gives XX, 99, 00, 0 and no length;
//   no table, no record; every setting is NUL-terminated with zeros after;
// - actionTitle: the table's text for "Dial with Quilldial" when the table
//   reads and has it, else the key itself;
// - no foundation object is left alive once everything is given back.
#include "fuzz_support.h"
#include "plugin/Quilldial.h"
#include "qd/bundle.h"
#include "qd/object.h"
#include "qd/plist_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kTitleKey[] = "Dial with Quilldial";
std::string gRoot;
std::string gBundle;
std::string gLanguage;  // the one .lproj folder there is

void removeRoot() { fs::remove_all(gRoot); }

using fuzzsupport::writeFile;

struct Parts {
    std::string locale;
    std::string_view strings, info;
};

Parts split(std::string_view in)
{
    Parts p;
    std::size_t n = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 25;
    in.remove_prefix(in.empty() ? 0 : 1);
    n = std::min(n, in.size());
    p.locale.assign(in.substr(0, n));
    in.remove_prefix(n);
    std::size_t m = 0;
    if (in.size() >= 2) {
        m = static_cast<unsigned char>(in[0]) | (static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8);
        in.remove_prefix(2);
    }
    m = std::min(m, in.size());
    p.strings = in.substr(0, m);
    p.info = in.substr(m);
    return p;
}

// ---- libplist's tree against the checks made before it ----

struct TreeShape {
    std::uint32_t depth = 0;
    std::uint64_t nodes = 0, values = 0;
    bool nulInString = false;
};

TreeShape measure(plist_t root)
{
    TreeShape t;
    std::vector<std::pair<plist_t, std::uint32_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        ++t.nodes;
        t.depth = std::max(t.depth, level);
        const plist_type type = plist_get_node_type(node);
        if (type != PLIST_KEY) ++t.values;
        if (type == PLIST_STRING || type == PLIST_KEY) {
            uint64_t length = 0;
            const char *text = plist_get_string_ptr(node, &length);
            if (text && std::strlen(text) != length) t.nulInString = true;
        } else if (type == PLIST_ARRAY) {
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
                todo.push_back({plist_array_get_item(node, i), level + 1});
        } else if (type == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                plist_t value = nullptr;
                plist_dict_next_item(node, it, nullptr, &value);
                if (!value) break;
                todo.push_back({value, level + 1});
                todo.push_back({plist_dict_item_get_key(value), level + 1});
            }
            std::free(it);
        }
    }
    return t;
}

void checkGuard(std::string_view bytes)
{
    const bool binary = bytes.size() >= 8 && bytes.compare(0, 8, "bplist00") == 0;
    qd::PlistShape shape;
    const char *hazard = qd::plistHazard(bytes, &shape);
    plist_t raw = nullptr;
    if (bytes.size() >= 8 &&
        (!hazard || (binary && std::strcmp(hazard, "not a property list (neither XML nor binary)") == 0)))
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (hazard) {
        check(!binary || raw == nullptr);  // what is called broken, libplist fails on too
        if (raw) plist_free(raw);
    } else if (raw) {
        const TreeShape t = measure(raw);
        check(!t.nulInString);
        check(t.depth <= static_cast<std::uint32_t>(qd::kPlistMaxDepth));
        if (binary) {
            check(t.depth == shape.depth && t.nodes == shape.objects);
        } else {
            // Keys given twice leave one value: fewer nodes, never deeper.
            check(t.depth <= shape.depth && t.values <= shape.objects);
        }
        plist_free(raw);
    } else {
        check(!binary);  // a binary list that passes, libplist reads
    }

    std::string treeError, objectError;
    plist_t tree = qd::readPlistTree(bytes, &treeError);
    CFTypeRef objects = qd::parsePlist(bytes, &objectError);
    check(tree != nullptr || !treeError.empty());
    check(objects != nullptr || !objectError.empty());
    if (!tree) check(!objects && objectError == treeError);
    if (tree) plist_free(tree);
    if (objects) CFRelease(objects);
}

// ---- registration against a model of its rules ----

struct Settings {
    std::string countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD;
    unsigned nationalLength = 0;
};

bool isString(CFTypeRef v) { return v && CFGetTypeID(v) == CFStringGetTypeID(); }
bool isDictionary(CFTypeRef v) { return v && CFGetTypeID(v) == CFDictionaryGetTypeID(); }

// The value's ASCII text when it is at most 6 characters of the allowed ones.
bool settingText(CFTypeRef v, bool dialCharacters, std::string *out)
{
    char buf[7] = {};
    if (!isString(v) || !CFStringGetCString(static_cast<CFStringRef>(v), buf, sizeof buf, kCFStringEncodingASCII))
        return false;
    for (const char *c = buf; *c; ++c)
        if (!(*c >= '0' && *c <= '9') && !(dialCharacters && (*c == '*' || *c == '#'))) return false;
    *out = buf;
    return true;
}

std::string settingOr(CFTypeRef v, const char *fallback)
{
    std::string text;
    return settingText(v, false, &text) ? text : fallback;
}

// Whether registration succeeds, and the settings it leaves.
bool expectedRegistration(CFBundleRef bundle, Settings *want)
{
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    CFTypeRef prefix = CFDictionaryGetValue(info, CFSTR("numberPrefix"));
    want->numberPrefix.clear();
    if (prefix && !settingText(prefix, true, &want->numberPrefix)) want->numberPrefix.clear();
    CFTypeRef table = CFDictionaryGetValue(info, CFSTR("CountryISOCodes"));
    if (!isDictionary(table)) return false;

    CFLocaleRef locale = CFLocaleCopyCurrent();
    CFTypeRef country = CFLocaleGetValue(locale, kCFLocaleCountryCode);
    const CFIndex count = CFDictionaryGetCount(static_cast<CFDictionaryRef>(table));
    std::vector<const void *> entries(static_cast<std::size_t>(count));
    CFDictionaryGetKeysAndValues(static_cast<CFDictionaryRef>(table), nullptr, entries.data());
    CFDictionaryRef match = nullptr;
    for (CFIndex i = 0; isString(country) && i < count && i < 65535 && !match; ++i) {
        if (!isDictionary(entries[i])) continue;
        auto entry = static_cast<CFDictionaryRef>(entries[i]);
        CFTypeRef iso = CFDictionaryGetValue(entry, CFSTR("countryISO"));
        if (isString(iso) && CFStringCompare(static_cast<CFStringRef>(country), static_cast<CFStringRef>(iso),
                                             kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            match = entry;
    }
    if (match) {
        char iso[7] = {};
        if (!CFStringGetCString(static_cast<CFStringRef>(CFDictionaryGetValue(match, CFSTR("countryISO"))), iso,
                                sizeof iso, kCFStringEncodingASCII))
            iso[0] = '\0';
        std::string length;
        const bool lengthGiven =
            settingText(CFDictionaryGetValue(match, CFSTR("nationalNumberLength")), false, &length) &&
            !length.empty() && std::atoi(length.c_str()) >= 1 && std::atoi(length.c_str()) <= 63;
        *want = {iso,
                 want->numberPrefix,
                 settingOr(CFDictionaryGetValue(match, CFSTR("phoneCode")), "99"),
                 settingOr(CFDictionaryGetValue(match, CFSTR("phoneIDD")), "00"),
                 settingOr(CFDictionaryGetValue(match, CFSTR("phoneNDD")), "0"),
                 lengthGiven ? static_cast<unsigned>(std::atoi(length.c_str())) : 0u};
    } else {
        *want = {"XX", want->numberPrefix, "99", "00", "0"};
    }
    CFRelease(locale);
    return true;
}

// The buffer holds `text`, its NUL, and zeros after.
bool holds(const char *buffer, const std::string &text)
{
    if (text.size() > 6 || std::memcmp(buffer, text.data(), text.size()) != 0) return false;
    for (std::size_t i = text.size(); i < 7; ++i)
        if (buffer[i] != '\0') return false;
    return true;
}

void checkRegistration(CFBundleRef bundle)
{
    char *settings[5] = {countryISO, numberPrefix, phoneCode, phoneIDD, phoneNDD};
    for (char *s : settings)
        std::memset(s, 0, 7);
    Settings want;
    const bool registers = expectedRegistration(bundle, &want);
    ABActionCallbacks *callbacks = ABActionRegisterCallbacks();
    check((callbacks != nullptr) == registers);
    check(holds(numberPrefix, want.numberPrefix));
    if (!callbacks) return;
    check(callbacks->version == 0 && callbacks->property == actionProperty && callbacks->title == actionTitle &&
          callbacks->enabled == actionEnabled && callbacks->selected == actionSelected);
    std::free(callbacks);
    check(holds(countryISO, want.countryISO) && holds(phoneCode, want.phoneCode) && holds(phoneIDD, want.phoneIDD) &&
          holds(phoneNDD, want.phoneNDD) && nationalNumberLength == want.nationalLength);
}

// ---- the title from the table ----

bool safeFolder(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void checkTitle(const std::string &language, std::string_view strings)
{
    std::string want = kTitleKey;
    if (!language.empty()) {
        qd::StringTable table;
        std::string error;
        if (qd::parseStrings(strings, &table, &error)) {
            auto it = table.find(kTitleKey);
            if (it != table.end()) want = it->second;
        }
    }
    CFStringRef title = actionTitle(nullptr, nullptr);
    check(title != nullptr);
    check(qd::toUtf8(title) == want);
    CFRelease(title);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    // The readers' own lines about a broken table go nowhere; libFuzzer kept
    // its own copy of the stream, and the sanitizers write to fd 2.
    stderr = std::fopen("/dev/null", "w");
    check(stderr != nullptr);
    for (const char *v : {"LANGUAGE", "LC_MESSAGES", "LC_TELEPHONE", "LANG"})
        unsetenv(v);
    gRoot = fuzzsupport::privateFolder("plist");
    std::atexit(removeRoot);
    gBundle = gRoot + "/Quilldial.bundle";
    check(mkdir(gBundle.c_str(), 0700) == 0);
    check(mkdir((gBundle + "/Contents").c_str(), 0700) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const long before = qd::liveObjectCount();
    const Parts in = split(std::string_view(reinterpret_cast<const char *>(data), size));
    setenv("LC_ALL", in.locale.c_str(), 1);

    checkGuard(in.info);
    check(qd::liveObjectCount() == before);

    // The table goes where the lookup looks first: the locale's first language.
    const std::vector<std::string> languages = qd::preferredLanguages();
    std::string language = languages.empty() ? "" : languages.front();
    if (!safeFolder(language)) language.clear();
    const std::string resources = gBundle + "/Contents/Resources/";
    if (language != gLanguage) {
        if (!gLanguage.empty()) fs::remove_all(resources + gLanguage + ".lproj");
        if (!language.empty()) fs::create_directories(resources + language + ".lproj");
        gLanguage = language;
    }
    if (!language.empty()) writeFile(resources + language + ".lproj/Localizable.strings", in.strings);
    writeFile(gBundle + "/Contents/Info.plist", in.info);

    std::string error;
    CFBundleRef bundle = qd::openBundle(gBundle, &error);
    if (bundle && CFBundleGetBundleWithIdentifier(pluginBundleID) == bundle) {
        checkRegistration(bundle);
        checkTitle(language, in.strings);
    }
    qd::closeAllBundles();
    check(qd::liveObjectCount() == before);
    return 0;
}
