// Dictionaries (insertion order, hash index) and arrays.
#include "internal.h"

#include <algorithm>
#include <functional>

using qd::as;

namespace {

// Up to this many entries a lookup scans; past it the hash index is kept.
constexpr std::size_t kScanLimit = 8;
constexpr std::size_t kMaxReserve = std::size_t(1) << 22;

std::size_t mix(std::size_t h)
{
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

std::size_t slotCountFor(std::size_t entries)
{
    std::size_t n = 16;
    while (n < entries * 2)
        n <<= 1;
    return n;
}

}  // namespace

QDArrayObj::~QDArrayObj()
{
    for (CFTypeRef v : values)
        CFRelease(v);
}

QDDictionaryObj::~QDDictionaryObj()
{
    for (const Entry &e : entries) {
        CFRelease(e.key);
        CFRelease(e.value);
    }
}

std::size_t QDDictionaryObj::keyHash(CFTypeRef key)
{
    if (const QDStringObj *s = as<QDStringObj>(key))
        return mix(s->hash());
    return mix(std::hash<const void *>()(key));
}

bool QDDictionaryObj::keyEquals(CFTypeRef a, CFTypeRef b)
{
    if (a == b)
        return true;
    const QDStringObj *x = as<QDStringObj>(a);
    const QDStringObj *y = as<QDStringObj>(b);
    return x && y && x->equals(*y);
}

long QDDictionaryObj::find(CFTypeRef key, std::size_t hash) const
{
    if (slots.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].hash == hash && keyEquals(entries[i].key, key))
                return static_cast<long>(i);
        return -1;
    }
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask; slots[i] != 0; i = (i + 1) & mask) {
        const Entry &e = entries[slots[i] - 1];
        if (e.hash == hash && keyEquals(e.key, key))
            return static_cast<long>(slots[i] - 1);
    }
    return -1;
}

void QDDictionaryObj::indexEntry(std::uint32_t i)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t p = entries[i].hash & mask;
    while (slots[p] != 0)
        p = (p + 1) & mask;
    slots[p] = i + 1;
}

void QDDictionaryObj::rebuildSlots(std::size_t capacity)
{
    slots.assign(capacity, 0);
    for (std::uint32_t i = 0; i < entries.size(); ++i)
        indexEntry(i);
}

void QDDictionaryObj::reserve(std::size_t n)
{
    n = std::min(n, kMaxReserve);
    entries.reserve(n);
    if (n > kScanLimit && slots.size() < slotCountFor(n))
        rebuildSlots(slotCountFor(n));
}

void QDDictionaryObj::put(CFTypeRef key, CFTypeRef value, bool replace)
{
    const std::size_t h = keyHash(key);
    long at = find(key, h);
    if (at >= 0) {
        Entry &e = entries[static_cast<std::size_t>(at)];
        CFRelease(key);
        if (replace) {
            CFRelease(e.value);
            e.value = value;
        } else {
            CFRelease(value);
        }
        return;
    }
    entries.push_back(Entry{key, value, h});
    if (slots.empty()) {
        if (entries.size() > kScanLimit)
            rebuildSlots(slotCountFor(entries.size()));
    } else if (entries.size() * 2 > slots.size()) {
        rebuildSlots(slots.size() * 2);
    } else {
        indexEntry(static_cast<std::uint32_t>(entries.size() - 1));
    }
}

extern "C" {

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const void *, const void *)
{
    auto *d = new QDDictionaryObj();
    if (capacity > 0)
        d->reserve(static_cast<std::size_t>(capacity));
    return d;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    const QDDictionaryObj *d = as<QDDictionaryObj>(dict);
    return d ? static_cast<CFIndex>(d->entries.size()) : 0;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values)
{
    const QDDictionaryObj *d = as<QDDictionaryObj>(dict);
    if (!d)
        return;
    for (std::size_t i = 0; i < d->entries.size(); ++i) {
        if (keys)
            keys[i] = d->entries[i].key;
        if (values)
            values[i] = d->entries[i].value;
    }
}

const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key)
{
    const QDDictionaryObj *d = as<QDDictionaryObj>(dict);
    if (!d || !key)
        return nullptr;
    long at = d->find(key, QDDictionaryObj::keyHash(key));
    return at >= 0 ? d->entries[static_cast<std::size_t>(at)].value : nullptr;
}

static void store(CFMutableDictionaryRef dict, const void *key, const void *value, bool replace)
{
    QDDictionaryObj *d = qd::asMutable<QDDictionaryObj>(dict);
    if (!d || !key || !value)
        return;
    d->put(CFRetain(key), CFRetain(value), replace);
}

void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
    store(dict, key, value, false);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
    store(dict, key, value, true);
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    const QDArrayObj *a = as<QDArrayObj>(array);
    return a ? static_cast<CFIndex>(a->values.size()) : 0;
}

const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx)
{
    const QDArrayObj *a = as<QDArrayObj>(array);
    if (!a || idx < 0 || static_cast<std::size_t>(idx) >= a->values.size())
        return nullptr;
    return a->values[static_cast<std::size_t>(idx)];
}

}  // extern "C"
