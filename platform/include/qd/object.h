// The object model under the foundation and contacts services: every CF
// object is a qd::Object with an atomic reference count and a type id.
// Constant objects (CFSTR strings, kCF... and kAB... constants, booleans,
// constant identifiers) are immortal: retain and release do nothing to them.
#pragma once

#include "plugin/CFServices.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qd {

enum : CFTypeID {
    kStringTypeID = 1,
    kDictionaryTypeID,
    kArrayTypeID,
    kNumberTypeID,
    kBooleanTypeID,
    kBundleTypeID,
    kLocaleTypeID,
    kUUIDTypeID,
    kRecordTypeID,
    kMultiValueTypeID,
    // Other platform libraries deriving their own objects take ids from here.
    kFirstFreeTypeID = 64,
};

class QD_PLATFORM_API Object {
public:
    explicit Object(CFTypeID type, bool immortal = false);
    virtual ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    CFTypeID typeId() const { return type_; }
    bool immortal() const { return immortal_; }

    void retain() const
    {
        if (!immortal_)
            refs_.fetch_add(1, std::memory_order_relaxed);
    }
    // Gives one reference back; frees the object with the last one.
    void release() const;
    long retainCount() const;

private:
    // Kept small: a short string is one 56-byte allocation.
    mutable std::atomic<std::int32_t> refs_{1};
    const std::uint32_t type_;  // type ids stay below 2^32
    const bool immortal_;
};

// Objects created and not yet freed; immortal objects are not counted.
QD_PLATFORM_API long liveObjectCount();

inline const Object *object(CFTypeRef ref) { return static_cast<const Object *>(ref); }

// The object as T when it is one (T::kTypeID), otherwise null.
template <class T>
const T *as(CFTypeRef ref)
{
    const Object *o = object(ref);
    return (o && o->typeId() == T::kTypeID) ? static_cast<const T *>(o) : nullptr;
}
template <class T>
T *asMutable(CFTypeRef ref)
{
    return const_cast<T *>(as<T>(ref));
}

// UTF-8 text of a string; empty for null or a non-string.
QD_PLATFORM_API std::string toUtf8(CFStringRef str);
// A new string (owned) from UTF-8; invalid sequences become U+FFFD.
QD_PLATFORM_API CFStringRef createString(std::string_view utf8);
// A new string (owned) from UTF-16 units.
QD_PLATFORM_API CFStringRef createString(std::u16string_view units);

// Holds one reference and gives it back when it goes.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T ref) : ref_(ref) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&o) noexcept : ref_(o.ref_) { o.ref_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept
    {
        if (this != &o) {
            reset();
            ref_ = o.ref_;
            o.ref_ = nullptr;
        }
        return *this;
    }
    ~Ref() { reset(); }
    T get() const { return ref_; }
    T release()
    {
        T r = ref_;
        ref_ = nullptr;
        return r;
    }
    void reset()
    {
        if (ref_)
            CFRelease(ref_);
        ref_ = nullptr;
    }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    T ref_ = nullptr;
};

}  // namespace qd
