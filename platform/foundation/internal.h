// The concrete foundation objects, shared by the foundation and contacts
// sources of libqdfoundation. Not installed, not seen by the plug-in.
#pragma once

#include "plugin/CFServices.h"
#include "qd/object.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A string holds its text in `data`, in one of two forms: ASCII bytes when
// every unit is below 0x80, UTF-16 units in native byte order (two bytes
// each) otherwise. The form is kept exact, so two equal strings always have
// the same form and the same bytes.
struct QDStringObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kStringTypeID;

    explicit QDStringObj(bool isMutable = false, bool immortal = false)
        : Object(kTypeID, immortal), mutable_(isMutable)
    {
    }

    bool mutable_ = false;
    bool wide = false;
    std::string data;

    std::size_t length() const { return wide ? data.size() / 2 : data.size(); }
    char16_t at(std::size_t i) const
    {
        if (!wide)
            return static_cast<char16_t>(static_cast<unsigned char>(data[i]));
        char16_t u;
        std::memcpy(&u, data.data() + 2 * i, 2);
        return u;
    }
    // Replaces the text; picks the form.
    void assign(std::u16string_view text);
    void assignAscii(std::string_view ascii)
    {
        wide = false;
        data.assign(ascii);
    }
    std::u16string toUnits() const;
    std::size_t hash() const { return std::hash<std::string_view>()(data) ^ static_cast<std::size_t>(wide); }
    bool equals(const QDStringObj &o) const { return wide == o.wide && data == o.data; }
};

struct QDArrayObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kArrayTypeID;
    QDArrayObj() : Object(kTypeID) {}
    ~QDArrayObj() override;
    std::vector<CFTypeRef> values;  // each retained
    // Appends, taking over the caller's reference.
    void adopt(CFTypeRef value) { values.push_back(value); }
};

// Entries in insertion order, the first few inside the object itself (a
// small dictionary is one allocation of at most 120 bytes, which the C
// allocator keeps in its fast bins). Up to a few entries a lookup compares
// keys in turn; past that a hash index is kept.
struct QDDictionaryObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kDictionaryTypeID;
    static constexpr std::uint32_t kInline = 4;

    struct Entry {
        CFTypeRef key;    // retained
        CFTypeRef value;  // retained
    };

    QDDictionaryObj() : Object(kTypeID) {}
    ~QDDictionaryObj() override;

    std::size_t size() const { return size_; }
    const Entry *begin() const { return data_; }
    const Entry *end() const { return data_ + size_; }
    const Entry &operator[](std::size_t i) const { return data_[i]; }

    static std::size_t keyHash(CFTypeRef key);
    static bool keyEquals(CFTypeRef a, CFTypeRef b);
    // Index of the entry with that key, or -1.
    long find(CFTypeRef key) const;
    // Stores the pair, taking over both references. With replace false an
    // existing key keeps its value (the given references are released).
    // True when the key was there already.
    bool put(CFTypeRef key, CFTypeRef value, bool replace);
    void reserve(std::size_t n);

private:
    struct Slot {
        std::uint32_t entry;  // 0 empty, else entry index + 1
        std::uint32_t hash;   // low bits of the key's hash
    };

    long scan(CFTypeRef key) const;
    long lookup(CFTypeRef key, std::uint32_t hash) const;
    void growEntries(std::size_t n);
    void rebuildSlots(std::size_t count);
    void indexEntry(std::uint32_t i, std::uint32_t hash);

    std::uint32_t size_ = 0;
    Entry *data_ = inline_;
    std::uint32_t capacity_ = kInline;
    std::uint32_t slotCount_ = 0;  // 0 while lookups scan, else a power of two
    Slot *slots_ = nullptr;
    Entry inline_[kInline];
};

struct QDNumberObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kNumberTypeID;
    QDNumberObj() : Object(kTypeID) {}
    bool isFloat = false;
    std::int64_t i = 0;
    double d = 0;
};

struct QDBooleanObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kBooleanTypeID;
    explicit QDBooleanObj(bool v) : Object(kTypeID, true), value(v) {}
    bool value;
};

struct QDUUIDObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kUUIDTypeID;
    explicit QDUUIDObj(const CFUUIDBytes &b) : Object(kTypeID, true), bytes(b) {}
    CFUUIDBytes bytes;
};

struct QDLocaleObj : qd::Object {
    static constexpr CFTypeID kTypeID = qd::kLocaleTypeID;
    QDLocaleObj() : Object(kTypeID) {}
    ~QDLocaleObj() override;
    std::string identifier;
    CFStringRef countryCode = nullptr;  // owned; null when the locale has none
};

namespace qd::detail {

// A new ASCII string from bytes the caller knows to be below 0x80.
QDStringObj *newAsciiString(std::string_view ascii);
// A new string from UTF-8; invalid sequences become U+FFFD.
QDStringObj *newStringFromUtf8(std::string_view utf8);
// Appends the UTF-8 form of one code point.
void appendUtf8(std::string &out, char32_t cp);
// Whether every byte is below 0x80.
bool isAscii(std::string_view bytes);
// qd::parsePlist on bytes it owns, which it gives back as soon as libplist
// has read them (before the conversion), so both are never held at once.
CFTypeRef parsePlistTaking(std::string bytes, std::string *error);

}  // namespace qd::detail
