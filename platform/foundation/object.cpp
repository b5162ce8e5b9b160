// Reference counting and type ids of every foundation object.
#include "internal.h"

#include <limits>

namespace qd {

namespace {
// Counts objects that are not immortal. Relaxed order is enough, as no other data is published
// through it.
std::atomic<long> gLive{0};
}

Object::Object(CFTypeID type, bool immortal) : type_(static_cast<std::uint32_t>(type)), immortal_(immortal)
{
    if (!immortal_)
        gLive.fetch_add(1, std::memory_order_relaxed);
}

Object::~Object()
{
    // Must make the same test as the constructor, or the live count would drift.
    if (!immortal_)
        gLive.fetch_sub(1, std::memory_order_relaxed);
}

// May destroy the object, so the caller must not touch it afterwards unless it holds another
// reference. An immortal object ignores the call.
void Object::release() const
{
    if (immortal_)
        return;
    // Holding the only reference, no other thread can see the count: the
    // object goes without a locked decrement.
    if (refs_.load(std::memory_order_acquire) == 1 || refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

long Object::retainCount() const
{
    // An immortal object keeps no meaningful count, so it reports the largest long.
    if (immortal_)
        return std::numeric_limits<long>::max();
    // Only a snapshot; other threads may change the count before the caller uses it.
    return refs_.load(std::memory_order_relaxed);
}

long liveObjectCount() { return gLive.load(std::memory_order_relaxed); }

}  // namespace qd

extern "C" {

// Accepts null and returns its argument, so a call can retain and pass on an object in one
// expression.
CFTypeRef CFRetain(CFTypeRef obj)
{
    if (obj)
        qd::object(obj)->retain();
    return obj;
}

void CFRelease(CFTypeRef obj)
{
    if (obj)
        qd::object(obj)->release();
}

CFIndex CFGetRetainCount(CFTypeRef obj) { return obj ? qd::object(obj)->retainCount() : 0; }

// Null reports type 0 instead of being dereferenced.
CFTypeID CFGetTypeID(CFTypeRef obj) { return obj ? qd::object(obj)->typeId() : 0; }

CFTypeID CFStringGetTypeID(void) { return qd::kStringTypeID; }
CFTypeID CFDictionaryGetTypeID(void) { return qd::kDictionaryTypeID; }
CFTypeID CFArrayGetTypeID(void) { return qd::kArrayTypeID; }
CFTypeID CFNumberGetTypeID(void) { return qd::kNumberTypeID; }
CFTypeID CFBooleanGetTypeID(void) { return qd::kBooleanTypeID; }
CFTypeID CFBundleGetTypeID(void) { return qd::kBundleTypeID; }
CFTypeID CFLocaleGetTypeID(void) { return qd::kLocaleTypeID; }
CFTypeID CFUUIDGetTypeID(void) { return qd::kUUIDTypeID; }

}  // extern "C"
