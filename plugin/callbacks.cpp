/*
 * The four action callbacks: the action applies to phone values, carries a
 * localized title, is always enabled, and dials the chosen number.
 */
#include "plugin/Quilldial.h"

#include <stdio.h>
#include <string.h>

/* Marks characters the ASCII conversion could not carry; they are dropped. */
static const UInt8 lostCharacter = 0x7F;

CFStringRef actionProperty(void)
{
    return kABPhoneProperty;
}

CFStringRef actionTitle(ABPersonRef person, CFStringRef identifier)
{
    (void)person;
    (void)identifier;
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(pluginBundleID);
    return CFBundleCopyLocalizedString(bundle, CFSTR("Dial with Quilldial"), CFSTR("Dial with Quilldial"),
                                       NULL);
}

Boolean actionEnabled(ABPersonRef person, CFStringRef identifier)
{
    (void)person;
    (void)identifier;
    return 1;
}

static Boolean isBlank(UInt8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

/* Takes the spaces and line ends around a number off (in place). */
static void trimBlanks(char *number)
{
    size_t length = strlen(number);
    while (length > 0 && isBlank((UInt8)number[length - 1]))
        number[--length] = '\0';
    size_t start = 0;
    while (start < length && isBlank((UInt8)number[start]))
        ++start;
    /* Byte by byte, and only when there is something to move: a fortified
     * memmove is checked by valgrind as a memcpy and reported as an overlap. */
    if (start == 0) return;
    for (size_t i = start; i <= length; ++i)
        number[i - start] = number[i];
}

/* Rewrites a value that is not plain ASCII, or too long before its spaces
 * are taken off, the way the user reads it: digits of any script and
 * full-width forms become ASCII, accents go, every other character that
 * ASCII lacks is dropped (not replaced, so a leading "+" stays leading).
 * Spaces and line ends around the number are not part of it.
 * Returns 0 when the result fits the number buffer as at most 62 characters,
 * 1 when it is too long, 2 when the value could not be copied. */
static int convertLossy(CFStringRef value, char *number)
{
    CFMutableStringRef text = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, value);
    if (text == NULL)
        return 2;
    CFStringTransform(text, NULL, kCFStringTransformToLatin, 0);
    CFStringTransform(text, NULL, kCFStringTransformStripCombiningMarks, 0);
    CFStringTransform(text, NULL, kCFStringTransformFullwidthHalfwidth, 0);

    int result = 0;
    size_t length = 0;
    size_t blanks = 0; /* held back until a character follows them */
    CFIndex total = CFStringGetLength(text);
    CFIndex position = 0;
    while (position < total && result == 0) {
        UInt8 chunk[64];
        CFIndex used = 0;
        CFIndex converted = CFStringGetBytes(text, CFRangeMake(position, total - position), kCFStringEncodingASCII,
                                             lostCharacter, 0, chunk, sizeof(chunk), &used);
        if (converted <= 0)
            break;
        for (CFIndex i = 0; i < used; ++i) {
            if (chunk[i] == lostCharacter)
                continue;
            if (isBlank(chunk[i])) {
                if (length > 0) ++blanks;
                continue;
            }
            if (length + blanks + 1 > 62) {
                result = 1;
                break;
            }
            memset(number + length, ' ', blanks);
            length += blanks;
            blanks = 0;
            number[length++] = (char)chunk[i];
        }
        position += converted;
    }
    number[length] = '\0';
    CFRelease(text);
    return result;
}

void actionSelected(ABPersonRef person, CFStringRef identifier)
{
    CFTypeRef phones = ABRecordCopyValue(person, kABPhoneProperty);
    if (phones == NULL) {
        memset(dialNumCString, 0, sizeof(dialNumCString));
        puts("Contact has no phone numbers");
        return;
    }

    /* A position past 16 bits would wrap to another number: not found. */
    CFIndex found = ABMultiValueIndexForIdentifier((ABMultiValueRef)phones, identifier);
    UInt16 position = (UInt16)found;
    CFTypeRef value = found < 0 || found != position ? NULL
                                                     : ABMultiValueCopyValueAtIndex((ABMultiValueRef)phones, position);
    if (value == NULL || CFGetTypeID(value) != CFStringGetTypeID()) {
        if (value)
            CFRelease(value);
        CFRelease(phones);
        memset(dialNumCString, 0, sizeof(dialNumCString));
        puts("Phone number not found on contact");
        return;
    }

    char number[64];
    memset(number, 0, sizeof(number));
    int converted = 0;
    if (CFStringGetCString((CFStringRef)value, number, 63, kCFStringEncodingASCII))
        trimBlanks(number);
    else
        converted = convertLossy((CFStringRef)value, number);

    CFRelease(value);
    CFRelease(phones);

    if (converted == 2) {
        memset(dialNumCString, 0, sizeof(dialNumCString));
        puts("Phone number could not be read");
        return;
    }
    if (converted == 1) {
        memset(dialNumCString, 0, sizeof(dialNumCString));
        puts("Phone number is too long to dial");
        return;
    }

    if (buildDialString(number) != 0) {
        memset(dialNumCString, 0, sizeof(dialNumCString));
        return;
    }

    memset(dialNumCString, 0, sizeof(dialNumCString));
    memcpy(dialNumCString, number, strlen(number) + 1);

    (void)QuilldialInit();
}
