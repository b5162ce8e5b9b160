// Property lists (XML or binary, read by libplist) as foundation objects.
#include "internal.h"

#include "qd/bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <unordered_map>

namespace {

constexpr int kMaxDepth = 512;
// Short ASCII strings repeat (the keys of every entry, common values): one
// object serves them all within one conversion.
constexpr std::size_t kInternMax = 16;

struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};

// Seconds since 2001-01-01 00:00:00 UTC as ISO 8601 text.
std::string dateText(int32_t sec)
{
    std::time_t t = static_cast<std::time_t>(sec) + 978307200;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

class Converter {
public:
    ~Converter()
    {
        for (auto &e : interned_)
            CFRelease(e.second);
    }

    // A new object (owned) for the node; null for a node that is skipped
    // (data, uid). Sets tooDeep when nesting passes the limit.
    CFTypeRef convert(plist_t node, int depth)
    {
        if (depth > kMaxDepth) {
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
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return qd::detail::newAsciiString(dateText(sec));
        }
        default:
            return nullptr;
        }
    }

    bool tooDeep = false;

private:
    CFTypeRef string(std::string_view text)
    {
        if (text.size() > kInternMax || !qd::detail::isAscii(text))
            return qd::detail::newStringFromUtf8(text);
        auto it = interned_.find(text);
        if (it != interned_.end())
            return CFRetain(it->second);
        QDStringObj *s = qd::detail::newAsciiString(text);
        interned_.emplace(std::string_view(s->narrow), s);  // the table's own reference
        return CFRetain(s);
    }

    CFTypeRef convertDict(plist_t node, int depth)
    {
        auto *d = new QDDictionaryObj();
        d->reserve(plist_dict_get_size(node));
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return d;
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            CFTypeRef k = string(key ? std::string_view(key) : std::string_view());
            std::free(key);
            CFTypeRef v = convert(value, depth + 1);
            if (!v) {
                CFRelease(k);
                if (tooDeep)
                    break;
                continue;
            }
            d->put(k, v, true);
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

    std::unordered_map<std::string_view, QDStringObj *> interned_;
};

}  // namespace

namespace qd {

CFTypeRef parsePlist(std::string_view bytes, std::string *error)
{
    auto fail = [error](const char *why) -> CFTypeRef {
        if (error)
            *error = why;
        return nullptr;
    };
    if (bytes.empty())
        return fail("empty file");
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
        return fail("file too large");
    // libplist's XML reader gets a NUL-terminated copy.
    std::string text(bytes);
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
    std::unique_ptr<void, PlistDeleter> root(raw);
    if (!root)
        return fail("not a property list (neither XML nor binary)");
    Converter conv;
    CFTypeRef result = conv.convert(root.get(), 0);
    if (conv.tooDeep) {
        if (result)
            CFRelease(result);
        return fail("property list nested too deeply");
    }
    if (!result)
        return fail("property list holds no usable value");
    return result;
}

}  // namespace qd
