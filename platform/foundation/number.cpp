// Numbers, booleans and constant identifiers.
#include "internal.h"

#include "qd/calls.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

using qd::as;

extern "C" {
const CFBooleanRef kCFBooleanTrue = new QDBooleanObj(true);  // immortal, never freed
const CFBooleanRef kCFBooleanFalse = new QDBooleanObj(false);
}

namespace {

// Writes the nearest value T can hold and returns whether it equals the number. out is written
// even when the result is false: 300 read as int8 stores 127, and NaN stores 0.
template <class T>
bool storeInt(const QDNumberObj &n, void *out)
{
    using L = std::numeric_limits<T>;
    T v;
    bool exact;
    if (n.isFloat) {
        double d = n.d;
        if (std::isnan(d)) {
            v = 0;
            exact = false;
        } else if (d <= static_cast<double>(L::min())) {
            // The minimum is a power of two and so exact as a double, even for int64; only a
            // number below it is inexact.
            v = L::min();
            exact = d == static_cast<double>(L::min());
        } else if (d >= static_cast<double>(L::max())) {
            // 2^63 is the first double past the int64 range.
            v = L::max();
            // For int64 the maximum rounds up to 2^63 as a double, so equality there does not mean
            // the value fits. The narrower types have an exact maximum: 127.0 fits int8.
            exact = d == static_cast<double>(L::max()) && sizeof(T) < 8;
        } else {
            // Truncates toward zero, so 3.7 stores 3 and is inexact. The range tests above must
            // come first, as casting an out-of-range double is undefined.
            v = static_cast<T>(d);
            exact = static_cast<double>(v) == d;
        }
    } else if (n.i < static_cast<std::int64_t>(L::min())) {
        v = L::min();
        exact = false;
    } else if (n.i > static_cast<std::int64_t>(L::max())) {
        v = L::max();
        exact = false;
    } else {
        v = static_cast<T>(n.i);
        exact = true;
    }
    // Copied bytewise, so out need not be aligned for T.
    std::memcpy(out, &v, sizeof v);
    return exact;
}

// One object for each distinct set of 16 bytes; entries are added and not removed.
struct UUIDTable {
    std::mutex lock;
    std::map<std::array<UInt8, 16>, QDUUIDObj *> ids;
};

UUIDTable &uuids()
{
    static UUIDTable *t = new UUIDTable();  // its identifiers are immortal
    return *t;
}

}  // namespace

extern "C" {

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *valuePtr)
{
    // Any planned fault makes creation fail, whatever its status. The call is counted before the
    // arguments are looked at, so one with a null pointer counts too.
    if (qd::calls::enter("CFNumberCreate"))
        return nullptr;
    if (!valuePtr)
        return nullptr;
    auto *n = new QDNumberObj();
    switch (type) {
    // Integers of every width are widened to 64 bits with their sign, so the width given here is
    // not remembered and a reader may ask for another.
    case kCFNumberSInt8Type: {
        std::int8_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        n->i = v;
        break;
    }
    case kCFNumberSInt16Type: {
        std::int16_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        n->i = v;
        break;
    }
    case kCFNumberSInt32Type: {
        std::int32_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        n->i = v;
        break;
    }
    case kCFNumberSInt64Type: {
        std::int64_t v;
        std::memcpy(&v, valuePtr, sizeof v);
        n->i = v;
        break;
    }
    case kCFNumberFloat64Type: {
        double v;
        std::memcpy(&v, valuePtr, sizeof v);
        n->isFloat = true;
        n->d = v;
        break;
    }
    // The object already exists at this point and has to be released before failing.
    default:
        CFRelease(n);
        return nullptr;
    }
    return n;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr)
{
    const QDNumberObj *n = as<QDNumberObj>(number);
    if (!n || !valuePtr)
        return false;
    switch (type) {
    case kCFNumberSInt8Type:
        return storeInt<std::int8_t>(*n, valuePtr);
    case kCFNumberSInt16Type:
        return storeInt<std::int16_t>(*n, valuePtr);
    case kCFNumberSInt32Type:
        return storeInt<std::int32_t>(*n, valuePtr);
    case kCFNumberSInt64Type:
        return storeInt<std::int64_t>(*n, valuePtr);
    // 2^53 + 1 becomes 2^53 as a double and returns false, with the rounded value still stored.
    // The bound is tested before casting back because the largest int64 rounds up to 2^63, which
    // the cast cannot represent.
    case kCFNumberFloat64Type: {
        double d = n->isFloat ? n->d : static_cast<double>(n->i);
        std::memcpy(valuePtr, &d, sizeof d);
        // Integers beyond 2^53 lose precision; 2^63 itself is outside int64.
        return n->isFloat || (d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == n->i);
    }
    }
    // A type not listed above returns false and leaves the caller's memory untouched.
    return false;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    const QDBooleanObj *b = as<QDBooleanObj>(boolean);
    return b && b->value;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8,
                                         UInt8 byte9, UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13,
                                         UInt8 byte14, UInt8 byte15)
{
    std::array<UInt8, 16> key{byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                              byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
    UUIDTable &t = uuids();
    // Held across both the search and the insertion, so two threads asking for the same bytes
    // cannot create two objects. Callers therefore get one pointer per identifier, which they do
    // not own.
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.ids.find(key);
    if (it != t.ids.end())
        return it->second;
    CFUUIDBytes b;
    std::memcpy(&b, key.data(), sizeof b);
    auto *u = new QDUUIDObj(b);
    t.ids.emplace(key, u);
    return u;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    const QDUUIDObj *u = as<QDUUIDObj>(uuid);
    CFUUIDBytes b;
    // An object that is not an identifier yields sixteen zero bytes, so b is never returned unset.
    if (u)
        b = u->bytes;
    else
        std::memset(&b, 0, sizeof b);
    return b;
}

Boolean CFUUIDBytesEqual(CFUUIDBytes a, CFUUIDBytes b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // extern "C"
