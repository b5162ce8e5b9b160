// Property lists (XML or binary, read by libplist) as foundation objects.
#include "internal.h"

#include "qd/bundle.h"
#include "qd/plist_tree.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Short ASCII strings repeat (the keys of every entry, common values): one
// object serves them all within one conversion.
constexpr std::size_t kInternMax = 16;

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};

// A date's seconds since 2001-01-01 00:00:00 UTC, as libplist holds them
// (a double). Its own getter narrows them to 32 bits without a range check;
// its binary writer copies the double as it is, so it is read from there.
double dateSeconds(plist_t node)
{
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    double seconds = std::nan("");
    // "bplist00", then the date object: its marker and 8 bytes, big-endian.
    if (bin && length >= 17 && static_cast<unsigned char>(bin[8]) == 0x33) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | static_cast<unsigned char>(bin[9 + i]);
        std::memcpy(&seconds, &bits, sizeof seconds);
    }
    plist_to_bin_free(bin);
    return seconds;
}

// The date as ISO 8601 text; empty when it lies outside the years 1 to 9999.
std::string dateText(double seconds)
{
    constexpr double kLimit = 400e9;  // beyond the years 1 to 9999 either way
    if (!std::isfinite(seconds) || seconds < -kLimit || seconds > kLimit) return {};
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds)) + 978307200;
    std::tm tm{};
    if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return {};
    char buf[80];  // room for any int the fields could hold
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

class Converter {
public:
    Converter() : cache_(kCacheSlots, nullptr) {}
    ~Converter()
    {
        for (QDStringObj *s : cache_)
            if (s)
                CFRelease(s);
        for (auto &level : lastKeys_)
            for (QDStringObj *s : level)
                if (s)
                    CFRelease(s);
    }

    // A new object (owned) for the node; null for a node that is skipped
    // (data, uid). Sets tooDeep when nesting passes the limit.
    CFTypeRef convert(plist_t node, int depth)
    {
        if (depth > qd::kPlistMaxDepth) {
            tooDeep = true;
            return nullptr;
        }
        switch (plist_get_node_type(node)) {
        case PLIST_DICT:
            return convertDict(node, depth);
        case PLIST_ARRAY:
            return convertArray(node, depth);
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t len = 0;
            const char *p = plist_get_string_ptr(node, &len);
            if (!p)
                return string(std::string_view());
            return string(std::string_view(p, static_cast<std::size_t>(len)));
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return b ? kCFBooleanTrue : kCFBooleanFalse;
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            auto *n = new QDNumberObj();
            n->i = static_cast<std::int64_t>(v);
            return n;
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            auto *n = new QDNumberObj();
            n->isFloat = true;
            n->d = v;
            return n;
        }
        case PLIST_DATE: {
            const std::string text = dateText(dateSeconds(node));
            return text.empty() ? nullptr : qd::detail::newAsciiString(text);
        }
        default:
            return nullptr;
        }
    }

    bool tooDeep = false;
    // A dictionary held a key twice, or left a value out: only a tree with
    // its keys merged (mergeDuplicateKeys) is sure to read as the XML does.
    bool mayHoldKeyTwice = false;

private:
    CFTypeRef string(std::string_view text)
    {
        if (text.size() > kInternMax || !qd::detail::isAscii(text))
            return qd::detail::newStringFromUtf8(text);
        // A direct-mapped cache: a hit shares the object, a miss takes the slot.
        QDStringObj *&slot = cache_[std::hash<std::string_view>()(text) & (kCacheSlots - 1)];
        if (slot && slot->data == text)
            return CFRetain(slot);
        if (slot)
            CFRelease(slot);
        slot = qd::detail::newAsciiString(text);  // the cache's own reference
        return CFRetain(slot);
    }

    // The key of a dictionary value. Dictionaries at one depth (the entries
    // of a table) mostly share their keys in the same order: the key seen at
    // this depth and position last time is tried first, which spares
    // libplist's copy of the key text.
    CFTypeRef keyOf(plist_t value, int depth, std::size_t pos)
    {
        plist_t keyNode = plist_dict_item_get_key(value);
        QDStringObj **guess = nullptr;
        if (pos < kKeyGuesses) {
            if (lastKeys_.size() <= static_cast<std::size_t>(depth))
                lastKeys_.resize(static_cast<std::size_t>(depth) + 1);
            auto &level = lastKeys_[static_cast<std::size_t>(depth)];
            if (level.size() <= pos)
                level.resize(pos + 1, nullptr);
            guess = &level[pos];
            if (*guess && plist_key_val_compare(keyNode, (*guess)->data.c_str()) == 0)
                return CFRetain(*guess);
        }
        char *key = nullptr;
        if (keyNode)
            plist_get_key_val(keyNode, &key);
        CFTypeRef k = string(key ? std::string_view(key) : std::string_view());
        std::free(key);
        if (guess) {
            auto *ks = static_cast<QDStringObj *>(const_cast<void *>(k));
            if (*guess)
                CFRelease(*guess);
            *guess = nullptr;
            if (!ks->wide && ks->data.find('\0') == std::string::npos)
                *guess = static_cast<QDStringObj *>(const_cast<void *>(CFRetain(ks)));
        }
        return k;
    }

    CFTypeRef convertDict(plist_t node, int depth)
    {
        auto *d = new QDDictionaryObj();
        d->reserve(plist_dict_get_size(node));
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return d;
        for (std::size_t pos = 0;; ++pos) {
            plist_t value = nullptr;
            plist_dict_next_item(node, it, nullptr, &value);
            if (!value)
                break;
            CFTypeRef k = keyOf(value, depth, pos);
            CFTypeRef v = convert(value, depth + 1);
            if (!v) {
                CFRelease(k);
                // A value left out may have been a key's second one.
                mayHoldKeyTwice = true;
                if (tooDeep)
                    break;
                continue;
            }
            if (d->put(k, v, true)) mayHoldKeyTwice = true;
        }
        std::free(it);
        return d;
    }

    CFTypeRef convertArray(plist_t node, int depth)
    {
        auto *a = new QDArrayObj();
        uint32_t n = plist_array_get_size(node);
        a->values.reserve(n);
        for (uint32_t i = 0; i < n && !tooDeep; ++i) {
            CFTypeRef v = convert(plist_array_get_item(node, i), depth + 1);
            if (v)
                a->adopt(v);
        }
        return a;
    }

    static constexpr std::size_t kCacheSlots = 1024;
    static constexpr std::size_t kKeyGuesses = 32;
    std::vector<QDStringObj *> cache_;
    std::vector<std::vector<QDStringObj *>> lastKeys_;  // retained, by depth and position
};

// A binary list can hold a key twice in one dictionary; libplist keeps both
// there (and its lookup finds the first), while its XML reader keeps the last
// value in the first one's place. Binary trees are made to hold the same, so
// that every reader of a list sees one value for a key, the last. node is
// replaced in its parent when it must change; the new root is returned.
plist_t mergeDuplicateKeys(plist_t node)
{
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i)
            mergeDuplicateKeys(plist_array_get_item(node, i));
        return node;
    }
    if (type != PLIST_DICT) return node;
    std::vector<std::pair<std::string, plist_t>> items;
    items.reserve(plist_dict_get_size(node));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
            std::free(key);
            break;
        }
        items.emplace_back(key ? key : "", value);
        std::free(key);
    }
    std::free(it);
    std::unordered_set<std::string_view> seen;
    bool twice = false;
    for (const auto &item : items)
        if (!seen.insert(item.first).second) twice = true;
    if (twice) {
        plist_t merged = plist_new_dict();
        for (const auto &item : items)
            plist_dict_set_item(merged, item.first.c_str(), plist_copy(item.second));
        plist_t parent = plist_get_parent(node);
        if (!parent) {
            plist_free(node);
        } else if (plist_get_node_type(parent) == PLIST_ARRAY) {
            plist_array_set_item(parent, merged, plist_array_get_item_index(node));
        } else {
            char *key = nullptr;
            plist_get_key_val(plist_dict_item_get_key(node), &key);
            plist_dict_set_item(parent, key ? key : "", merged);
            std::free(key);
        }
        node = merged;
    }
    plist_dict_iter again = nullptr;
    plist_dict_new_iter(node, &again);
    for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(node, again, nullptr, &value);
        if (!value) break;
        mergeDuplicateKeys(value);
    }
    std::free(again);
    return node;
}

// libplist's tree of the bytes; null with the reason in *why.
plist_t parseRaw(std::string_view bytes, const char **why)
{
    if (bytes.empty()) {
        *why = "empty file";
        return nullptr;
    }
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        *why = "file too large";
        return nullptr;
    }
    if (const char *hazard = qd::plistHazard(bytes)) {
        *why = hazard;
        return nullptr;
    }
    // libplist reads within the given length; no copy is needed.
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (!raw) *why = "not a property list (neither XML nor binary)";
    return raw;
}

bool isBinary(std::string_view bytes) { return bytes.compare(0, 6, "bplist") == 0; }

// Foundation objects for libplist's tree, which it frees. A binary tree may
// hold a key twice in a dictionary: the conversion gives the last value, and
// when it may have met one, the tree's keys are merged and it is read again.
CFTypeRef convertRoot(plist_t raw, bool binary, const char **why)
{
    std::unique_ptr<void, PlistDeleter> root(raw);
    auto conv = std::make_unique<Converter>();
    CFTypeRef result = conv->convert(root.get(), 0);
    if (binary && conv->mayHoldKeyTwice && !conv->tooDeep) {
        if (result) CFRelease(result);
        root.reset(mergeDuplicateKeys(root.release()));
        conv = std::make_unique<Converter>();
        result = conv->convert(root.get(), 0);
    }
    if (conv->tooDeep) {
        if (result)
            CFRelease(result);
        *why = "property list nested too deeply";
        return nullptr;
    }
    if (!result)
        *why = "property list holds no usable value";
    return result;
}

CFTypeRef finish(CFTypeRef result, const char *why, std::string *error)
{
    if (!result && error)
        *error = why;
    return result;
}

}  // namespace

namespace qd {

plist_t readPlistTree(std::string_view bytes, std::string *error)
{
    const char *why = nullptr;
    plist_t raw = parseRaw(bytes, &why);
    if (raw && isBinary(bytes)) raw = mergeDuplicateKeys(raw);
    if (!raw && error) *error = why;
    return raw;
}

CFTypeRef parsePlist(std::string_view bytes, std::string *error)
{
    const char *why = nullptr;
    plist_t raw = parseRaw(bytes, &why);
    CFTypeRef result = raw ? convertRoot(raw, isBinary(bytes), &why) : nullptr;
    return finish(result, why, error);
}

namespace detail {

CFTypeRef parsePlistTaking(std::string bytes, std::string *error)
{
    const char *why = nullptr;
    plist_t raw = parseRaw(bytes, &why);
    const bool binary = isBinary(bytes);
    // The conversion reads only libplist's tree: the bytes go first.
    std::string().swap(bytes);
    CFTypeRef result = raw ? convertRoot(raw, binary, &why) : nullptr;
    return finish(result, why, error);
}

}  // namespace detail

}  // namespace qd
