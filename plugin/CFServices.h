/*
 * Foundation services the plug-in calls: strings, dictionaries, numbers,
 * identifiers, bundles and the locale. Reference-counted objects; what a
 * Copy or Create call returns is owned and given back with CFRelease, what a
 * Get call returns is not. Constant strings (CFSTR) are never freed.
 *
 * On Linux these are provided by libqdfoundation (platform/foundation).
 */
#ifndef QUILLDIAL_CFSERVICES_H
#define QUILLDIAL_CFSERVICES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QD_PLATFORM_API __attribute__((visibility("default")))

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef unsigned char Boolean;
typedef uint16_t UniChar;

typedef long CFIndex; /* signed 64 bits on LP64 */
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef UInt32 CFStringEncoding;

typedef const void *CFTypeRef;
typedef const struct QDAllocatorObj *CFAllocatorRef;
typedef const struct QDStringObj *CFStringRef;
typedef struct QDStringObj *CFMutableStringRef;
typedef const struct QDDictionaryObj *CFDictionaryRef;
typedef struct QDDictionaryObj *CFMutableDictionaryRef;
typedef const struct QDArrayObj *CFArrayRef;
typedef const struct QDNumberObj *CFNumberRef;
typedef const struct QDBooleanObj *CFBooleanRef;
typedef struct QDBundleObj *CFBundleRef;
typedef const struct QDLocaleObj *CFLocaleRef;
typedef const struct QDUUIDObj *CFUUIDRef;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex loc, CFIndex len)
{
    CFRange r;
    r.location = loc;
    r.length = len;
    return r;
}

typedef struct {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

typedef enum {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
} CFComparisonResult;

enum {
    kCFCompareCaseInsensitive = 1
};

enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100
};

typedef enum {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat64Type = 6
} CFNumberType;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

/* Constant strings: interned, immortal; CFRelease on them does nothing. */
QD_PLATFORM_API CFStringRef QDConstantString(const char *utf8);
#define CFSTR(s) QDConstantString("" s "")

/* Objects */
QD_PLATFORM_API CFTypeRef CFRetain(CFTypeRef obj);
QD_PLATFORM_API void CFRelease(CFTypeRef obj);
QD_PLATFORM_API CFIndex CFGetRetainCount(CFTypeRef obj);
QD_PLATFORM_API CFTypeID CFGetTypeID(CFTypeRef obj);
QD_PLATFORM_API CFTypeID CFStringGetTypeID(void);
QD_PLATFORM_API CFTypeID CFDictionaryGetTypeID(void);
QD_PLATFORM_API CFTypeID CFArrayGetTypeID(void);
QD_PLATFORM_API CFTypeID CFNumberGetTypeID(void);
QD_PLATFORM_API CFTypeID CFBooleanGetTypeID(void);
QD_PLATFORM_API CFTypeID CFBundleGetTypeID(void);
QD_PLATFORM_API CFTypeID CFLocaleGetTypeID(void);
QD_PLATFORM_API CFTypeID CFUUIDGetTypeID(void);

/* Strings */
QD_PLATFORM_API CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr,
                                                      CFStringEncoding encoding);
QD_PLATFORM_API CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                             CFStringRef str);
QD_PLATFORM_API CFIndex CFStringGetLength(CFStringRef str);
QD_PLATFORM_API UniChar CFStringGetCharacterAtIndex(CFStringRef str, CFIndex idx);
QD_PLATFORM_API CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b,
                                                   CFOptionFlags options);
QD_PLATFORM_API Boolean CFStringGetCString(CFStringRef str, char *buffer, CFIndex bufferSize,
                                           CFStringEncoding encoding);
/* Converts the characters of range; a character the encoding lacks becomes
 * lossByte, or ends the conversion when lossByte is 0. Returns the number of
 * characters converted; *usedBufLen gets the bytes written. */
QD_PLATFORM_API CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding encoding,
                                         UInt8 lossByte, Boolean isExternalRepresentation,
                                         UInt8 *buffer, CFIndex maxBufLen, CFIndex *usedBufLen);
/* Applies a transform to a mutable string in place; range null means all. */
QD_PLATFORM_API Boolean CFStringTransform(CFMutableStringRef string, CFRange *range,
                                          CFStringRef transform, Boolean reverse);
/* Every decimal digit of any script to its ASCII digit, other scripts to Latin. */
QD_PLATFORM_API extern const CFStringRef kCFStringTransformToLatin;
/* Full-width forms (digits, "+", letters) to their half-width forms. */
QD_PLATFORM_API extern const CFStringRef kCFStringTransformFullwidthHalfwidth;
/* Accents and other combining marks removed ("é" to "e"). */
QD_PLATFORM_API extern const CFStringRef kCFStringTransformStripCombiningMarks;

/* Numbers and booleans */
QD_PLATFORM_API CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void *valuePtr);
QD_PLATFORM_API Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void *valuePtr);
QD_PLATFORM_API extern const CFBooleanRef kCFBooleanTrue;
QD_PLATFORM_API extern const CFBooleanRef kCFBooleanFalse;
QD_PLATFORM_API Boolean CFBooleanGetValue(CFBooleanRef boolean);

/* Arrays (values of information lists) */
QD_PLATFORM_API CFIndex CFArrayGetCount(CFArrayRef array);
QD_PLATFORM_API const void *CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx);

/* Dictionaries: keep the order in which their entries were added. */
QD_PLATFORM_API CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                                 const void *keyCallBacks,
                                                                 const void *valueCallBacks);
QD_PLATFORM_API CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
QD_PLATFORM_API void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void **keys,
                                                  const void **values);
QD_PLATFORM_API const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
QD_PLATFORM_API void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void *key, const void *value);
QD_PLATFORM_API void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value);

/* Identifiers */
QD_PLATFORM_API CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1,
                                                         UInt8 byte2, UInt8 byte3, UInt8 byte4, UInt8 byte5,
                                                         UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                                         UInt8 byte10, UInt8 byte11, UInt8 byte12,
                                                         UInt8 byte13, UInt8 byte14, UInt8 byte15);
QD_PLATFORM_API CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
QD_PLATFORM_API Boolean CFUUIDBytesEqual(CFUUIDBytes a, CFUUIDBytes b);

/* Locale */
QD_PLATFORM_API CFLocaleRef CFLocaleCopyCurrent(void);
QD_PLATFORM_API CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFStringRef key);
QD_PLATFORM_API extern const CFStringRef kCFLocaleCountryCode;

/* Bundles */
QD_PLATFORM_API CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
QD_PLATFORM_API CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
QD_PLATFORM_API CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
QD_PLATFORM_API CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key,
                                                        CFStringRef value, CFStringRef tableName);

#ifdef __cplusplus
}
#endif

#endif
