// Bundles: the registry of opened bundle directories, their information
// dictionaries and localized string tables.
#include "internal.h"

#include "qd/bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <sys/stat.h>

using qd::as;

// An opened bundle. openBundle fills in path, identifier and info before it registers the object,
// and they do not change afterwards, so they are read without a lock; only tables changes later
// and needs one.
struct QDBundleObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kBundleTypeID;
    QDBundleObj() : Object(kTypeID) {}
    ~QDBundleObj() override
    {
        if (info)
            CFRelease(info);
    }

    std::string path;
    std::string identifier;
    CFDictionaryRef info = nullptr;  // owned

    // Parsed tables by "<lang>/<table>"; a file that is missing or does not
    // parse is kept as an empty table, so it is read (and reported) once.
    std::mutex lock;
    // Entries are added but not replaced, so a .strings file edited after its first use is not
    // read again. The shared pointer lets a caller go on searching a table after the lock is
    // released.
    std::unordered_map<std::string, std::shared_ptr<const qd::StringTable>> tables;
};

namespace {

// Bundles that openBundle has accepted. byIdentifier borrows the pointers whose references opened
// holds, so both must be emptied together, under lock.
struct Registry {
    std::mutex lock;
    std::unordered_map<std::string, QDBundleObj *> byIdentifier;
    std::vector<QDBundleObj *> opened;  // one reference each
};

Registry &registry()
{
    static Registry *r = new Registry();  // bundles may be looked up during exit
    return *r;
}

// The file's bytes; false with errno's text in *why when it cannot be read.
bool readFile(const std::string &path, std::string *bytes, std::string *why)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    std::string data;
    struct stat st {};
    // The size only saves reallocations. The loop below reads until fread gives nothing, so a file
    // that reports size 0 or grows meanwhile is still read to its end.
    if (fstat(fileno(f), &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before fclose.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        *why = "read error";
        return false;
    }
    *bytes = std::move(data);
    return true;
}

// Tells a file that is absent from one that cannot be opened for another reason, such as missing
// permission, which counts as existing. errno is consulted only when fopen has failed.
bool fileExists(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f)
        std::fclose(f);
    return f != nullptr || errno != ENOENT;
}

// "de_AT.UTF-8@euro" -> "de_AT"; empty for C, POSIX and empty names.
std::string languageOf(std::string name)
{
    // Cutting comes before the comparison, so that "C.UTF-8" is also recognized as C and gives an
    // empty name.
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX")
        return {};
    return name;
}

// Appends lang and then its bare language, skipping empty names and ones already listed, so an
// earlier place in the order is kept: "de_AT" followed by "de_CH" gives de_AT, de, de_CH.
void addLanguage(std::vector<std::string> &list, const std::string &lang)
{
    auto add = [&list](const std::string &l) {
        if (!l.empty() && std::find(list.begin(), list.end(), l) == list.end())
            list.push_back(l);
    };
    add(lang);
    std::size_t sep = lang.find_first_of("_-");
    if (sep != std::string::npos)
        add(lang.substr(0, sep));
}

// Finds a table in the bundle's cache or reads it from disk, and does not return null. A language
// without this table is an ordinary case and passes silently; a file that is there but unreadable
// or malformed is reported on stderr, and the search can go on with the next language.
std::shared_ptr<const qd::StringTable> tableFor(QDBundleObj &b, const std::string &lang, const std::string &table)
{
    // The one caller refuses slashes in both parts, so two different pairs cannot give the same
    // id.
    const std::string id = lang + "/" + table;
    // Held while a table is read, so that a broken file is reported once.
    std::lock_guard<std::mutex> guard(b.lock);
    auto it = b.tables.find(id);
    if (it != b.tables.end())
        return it->second;
    auto parsed = std::make_shared<qd::StringTable>();
    const std::string path = b.path + "/Contents/Resources/" + lang + ".lproj/" + table + ".strings";
    std::string bytes, why;
    if (readFile(path, &bytes, &why)) {
        int line = 0;
        if (!qd::parseStrings(bytes, parsed.get(), &why, &line)) {
            if (line > 0)
                std::fprintf(stderr, "quilldial: %s:%d: %s\n", path.c_str(), line, why.c_str());
            else
                std::fprintf(stderr, "quilldial: %s: %s\n", path.c_str(), why.c_str());
        }
    } else if (fileExists(path)) {
        std::fprintf(stderr, "quilldial: %s: %s\n", path.c_str(), why.c_str());
    }
    // Stored whatever the outcome, so that a failed read is not tried again at each lookup.
    b.tables.emplace(id, parsed);
    return parsed;
}

}  // namespace

namespace qd {

// The user's languages, most wanted first. All four variables contribute, not just the first one
// set: LANGUAGE=de_AT:fr with LANG=en_US.UTF-8 gives de_AT, de, fr, en_US, en. The environment is
// read afresh on each call.
std::vector<std::string> preferredLanguages()
{
    std::vector<std::string> list;
    if (const char *v = std::getenv("LANGUAGE")) {
        std::stringstream in(v);
        std::string item;
        while (std::getline(in, item, ':'))
            addLanguage(list, languageOf(item));
    }
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char *v = std::getenv(var))
            addLanguage(list, languageOf(v));
    return list;
}

// Checks everything before it creates or registers the bundle, so a failure leaves the registry as
// it was. The pointer returned is borrowed from the registry; the caller must not release it
// unless it has retained it.
CFBundleRef openBundle(const std::string &dirIn, std::string *error)
{
    auto fail = [error](std::string why) -> CFBundleRef {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    std::string dir = dirIn;
    // "/x/y//" becomes "/x/y", while "/" alone is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty())
        return fail("no bundle directory given");
    const std::string path = dir + "/Contents/Info.plist";
    std::string bytes, why;
    if (!readFile(path, &bytes, &why))
        return fail("cannot read " + path + ": " + why);
    // root owns the parsed list and frees it on the failing returns below. bytes has been moved
    // from and must not be used again.
    Ref<CFTypeRef> root(detail::parsePlistTaking(std::move(bytes), &why));
    if (!root)
        return fail(path + ": " + why);
    if (!as<QDDictionaryObj>(root.get()))
        return fail(path + ": the property list is not a dictionary");
    auto info = static_cast<CFDictionaryRef>(root.get());
    CFStringRef id = static_cast<CFStringRef>(CFDictionaryGetValue(info, CFSTR("CFBundleIdentifier")));
    if (!as<QDStringObj>(id) || CFStringGetLength(id) == 0)
        return fail(path + ": no CFBundleIdentifier string");

    auto *b = new QDBundleObj();
    b->path = dir;
    b->identifier = toUtf8(id);
    // The bundle takes over root's reference, which its destructor gives back. id points into this
    // dictionary and needs no release.
    b->info = static_cast<CFDictionaryRef>(root.release());

    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.opened.push_back(b);
    // Opening a second bundle with the same identifier makes lookups find the newer one; the older
    // stays alive in opened until closeAllBundles.
    r.byIdentifier[b->identifier] = b;
    return b;
}

std::string bundlePath(CFBundleRef bundle)
{
    const QDBundleObj *b = as<QDBundleObj>(bundle);
    return b ? b->path : std::string();
}

// Drops the registry's references. Pointers from openBundle or CFBundleGetBundleWithIdentifier
// that were not retained must not be used afterwards.
void closeAllBundles()
{
    std::vector<QDBundleObj *> opened;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // The list is taken out under the lock and released after it, so bundle destructors do not
        // run while the registry is locked.
        opened.swap(r.opened);
        r.byIdentifier.clear();
    }
    for (QDBundleObj *b : opened)
        CFRelease(b);
}

}  // namespace qd

extern "C" {

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID)
{
    if (!as<QDStringObj>(bundleID))
        return nullptr;
    const std::string id = qd::toUtf8(bundleID);
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.byIdentifier.find(id);
    // Borrowed, as the Get in the name says by Core Foundation's convention.
    return it != r.byIdentifier.end() ? it->second : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle)
{
    const QDBundleObj *b = as<QDBundleObj>(bundle);
    return b ? b->info : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    return CFDictionaryGetValue(CFBundleGetInfoDictionary(bundle), key);
}

// Looks the key up in one language after another and returns the first hit. With LANG=de_AT and
// development region "en" the order is de_AT, de, en, so a key found only in the de table is taken
// from there. The caller owns the result.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                        CFStringRef tableName)
{
    // The given default, else the key itself. It can be null only when key is not a string, and
    // that case returns just below, so the later returns may retain it unchecked.
    CFStringRef fallback = as<QDStringObj>(value) ? value : (as<QDStringObj>(key) ? key : nullptr);
    QDBundleObj *b = qd::asMutable<QDBundleObj>(bundle);
    if (!b || !as<QDStringObj>(key))
        return static_cast<CFStringRef>(fallback ? CFRetain(fallback) : nullptr);
    std::string table = as<QDStringObj>(tableName) ? qd::toUtf8(tableName) : "Localizable";
    // The table name must be a single file name, since a slash would lead out of the .lproj
    // directory.
    if (table.empty() || table.find('/') != std::string::npos || table == "." || table == "..")
        return static_cast<CFStringRef>(CFRetain(fallback));

    std::vector<std::string> languages = qd::preferredLanguages();
    // The development region goes last, so it serves only when the user's own languages lack the
    // key.
    CFStringRef region = static_cast<CFStringRef>(CFDictionaryGetValue(b->info, CFSTR("CFBundleDevelopmentRegion")));
    if (as<QDStringObj>(region))
        addLanguage(languages, qd::toUtf8(region));

    const std::string k = qd::toUtf8(key);
    for (const std::string &lang : languages) {
        if (lang.find('/') != std::string::npos || lang == "." || lang == "..")
            continue;
        auto t = tableFor(*b, lang, table);
        auto it = t->find(k);
        if (it != t->end())
            return qd::createString(std::string_view(it->second));
    }
    return static_cast<CFStringRef>(CFRetain(fallback));
}

}  // extern "C"
