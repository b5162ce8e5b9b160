// Dictionaries (insertion order, hash index) and arrays.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <functional>

using qd::as;

namespace {

// Up to this many entries a lookup scans; past it the hash index is kept.
constexpr std::size_t kScanLimit = 8;
// Bounds what a caller's capacity hint can allocate up front, at 4194304 entries. It is no limit
// on the size: put goes on growing past it.
constexpr std::size_t kMaxReserve = std::size_t(1) << 22;

// Slots are picked by the low bits of the hash, and those of an aligned pointer are zero. The
// shifts and the multiplication bring the higher bits down, so such keys don't crowd into a few
// slots.
std::size_t mix(std::size_t h)
{
    std::uint64_t x = h;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}

// A power of two, so that count - 1 works as a mask, and at least twice the entries, so that
// probing always meets an empty slot. 9 entries need 18, which gives 32.
std::size_t slotCountFor(std::size_t entries)
{
    std::size_t n = 16;
    while (n < entries * 2)
        n <<= 1;
    return n;
}

}  // namespace

// The array owns one reference to each value.
QDArrayObj::~QDArrayObj()
{
    for (CFTypeRef v : values)
        CFRelease(v);
}

QDDictionaryObj::~QDDictionaryObj()
{
    for (const Entry &e : *this) {
        CFRelease(e.key);
        CFRelease(e.value);
    }
    // Entries start out in the object's own inline_ storage, which must not be freed; only a block
    // from growEntries is.
    if (data_ != inline_)
        ::operator delete(data_);
    delete[] slots_;
}

// Must agree with keyEquals: strings hash by content, so equal strings in different objects meet,
// and other keys by identity.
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

// The choice rests on slots_, not on the size, because reserve can build the index while there are
// few entries or none. The hash is cut to 32 bits, the width kept in a slot.
long QDDictionaryObj::find(CFTypeRef key) const
{
    return slots_ ? lookup(key, static_cast<std::uint32_t>(keyHash(key))) : scan(key);
}

long QDDictionaryObj::scan(CFTypeRef key) const
{
    for (std::uint32_t i = 0; i < size_; ++i)
        if (keyEquals(data_[i].key, key))
            return static_cast<long>(i);
    return -1;
}

// Linear probing from the hash's slot, wrapping at the end: with 16 slots, 15 is followed by 0. A
// slot holds the entry's index plus one, so 0 can mean empty and ends the search.
long QDDictionaryObj::lookup(CFTypeRef key, std::uint32_t hash) const
{
    const std::uint32_t mask = slotCount_ - 1;
    for (std::uint32_t i = hash & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
        const Slot &s = slots_[i];
        if (s.hash == hash && keyEquals(data_[s.entry - 1].key, key))
            return static_cast<long>(s.entry - 1);
    }
    return -1;
}

// Does not look for duplicates: the caller must know that the entry is not indexed yet and that a
// slot is free.
void QDDictionaryObj::indexEntry(std::uint32_t i, std::uint32_t hash)
{
    const std::uint32_t mask = slotCount_ - 1;
    std::uint32_t p = hash & mask;
    while (slots_[p].entry != 0)
        p = (p + 1) & mask;
    slots_[p] = Slot{i + 1, hash};
}

// count must be a power of two. An existing index is moved by its stored hashes without touching
// the keys, which covers only entries already in it; a first index hashes all entries.
void QDDictionaryObj::rebuildSlots(std::size_t count)
{
    Slot *old = slots_;
    const std::uint32_t oldCount = slotCount_;
    slots_ = new Slot[count]();
    slotCount_ = static_cast<std::uint32_t>(count);
    if (old) {
        for (std::uint32_t i = 0; i < oldCount; ++i)
            if (old[i].entry != 0)
                indexEntry(old[i].entry - 1, old[i].hash);
        delete[] old;
    } else {
        for (std::uint32_t i = 0; i < size_; ++i)
            indexEntry(i, static_cast<std::uint32_t>(keyHash(data_[i].key)));
    }
}

// The references move along with the copied bytes, so nothing is retained or released. n must be
// at least size_.
void QDDictionaryObj::growEntries(std::size_t n)
{
    auto *grown = static_cast<Entry *>(::operator new(n * sizeof(Entry)));
    if (size_)
        std::memcpy(static_cast<void *>(grown), data_, size_ * sizeof(Entry));
    if (data_ != inline_)
        ::operator delete(data_);
    data_ = grown;
    capacity_ = static_cast<std::uint32_t>(n);
}

void QDDictionaryObj::reserve(std::size_t n)
{
    n = std::min(n, kMaxReserve);
    if (n > capacity_)
        growEntries(n);
    if (n > kScanLimit && slotCount_ < slotCountFor(n))
        rebuildSlots(slotCountFor(n));
}

// Consumes one reference each to key and value, whatever the outcome. For a key already there the
// stored key stays, the spare references are released and the result is true; a new key is
// appended and gives false.
bool QDDictionaryObj::put(CFTypeRef key, CFTypeRef value, bool replace)
{
    const std::uint32_t h = slots_ ? static_cast<std::uint32_t>(keyHash(key)) : 0;
    long at = slots_ ? lookup(key, h) : scan(key);
    if (at >= 0) {
        Entry &e = data_[static_cast<std::size_t>(at)];
        CFRelease(key);
        if (replace) {
            CFRelease(e.value);
            e.value = value;
        } else {
            CFRelease(value);
        }
        return true;
    }
    if (size_ == capacity_)
        growEntries(std::size_t(capacity_) * 2);
    data_[size_++] = Entry{key, value};
    if (!slots_) {
        if (size_ > kScanLimit)
            rebuildSlots(slotCountFor(size_));  // hashes every entry, the new one too
        return false;
    }
    // Keeps the index at most half full: with 32 slots the 17th entry doubles it to 64. The new
    // entry is in no slot yet, so it is added after the move.
    if (std::size_t(size_) * 2 > slotCount_)
        rebuildSlots(std::size_t(slotCount_) * 2);  // moves the entries indexed so far
    indexEntry(size_ - 1, h);
    return false;
}

extern "C" {

// The two callback arguments are ignored: keys and values are retained in any case, and keys
// compare as in keyEquals.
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
    return d ? static_cast<CFIndex>(d->size()) : 0;
}

// Fills in insertion order; either array may be null, and one that is given needs room for the
// full count. The pointers are borrowed, not retained.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys, const void **values)
{
    const QDDictionaryObj *d = as<QDDictionaryObj>(dict);
    if (!d)
        return;
    for (std::size_t i = 0; i < d->size(); ++i) {
        if (keys)
            keys[i] = (*d)[i].key;
        if (values)
            values[i] = (*d)[i].value;
    }
}

const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key)
{
    const QDDictionaryObj *d = as<QDDictionaryObj>(dict);
    if (!d || !key)
        return nullptr;
    long at = d->find(key);
    return at >= 0 ? (*d)[static_cast<std::size_t>(at)].value : nullptr;
}

static void store(CFMutableDictionaryRef dict, const void *key, const void *value, bool replace)
{
    QDDictionaryObj *d = qd::asMutable<QDDictionaryObj>(dict);
    if (!d || !key || !value)
        return;
    // The retains supply the references that put consumes, so callers keep their own.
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
    // The negative test comes before the cast, which would turn -1 into a huge index. The value
    // returned is borrowed from the array.
    if (!a || idx < 0 || static_cast<std::size_t>(idx) >= a->values.size())
        return nullptr;
    return a->values[static_cast<std::size_t>(idx)];
}

}  // extern "C"
