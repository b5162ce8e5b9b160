/*
 * Registration with the contacts host: loads the dialling settings of the
 * user's country from the bundle's information list and hands the host the
 * callbacks record.
 */
#include "plugin/Quilldial.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char countryISO[7];
char numberPrefix[7];
char phoneCode[7];
char phoneIDD[7];
char phoneNDD[7];
char dialNumCString[64];

/* The scan counts entries with a 16-bit index; larger tables are cut here. */
static const CFIndex maxCountryEntries = 65535;

static Boolean isString(CFTypeRef value)
{
    return value != NULL && CFGetTypeID(value) == CFStringGetTypeID();
}

static Boolean isDictionary(CFTypeRef value)
{
    return value != NULL && CFGetTypeID(value) == CFDictionaryGetTypeID();
}

/* Copies a string value into a setting (7 bytes). A value that is missing,
 * not a string, or does not convert into 6 ASCII characters leaves the
 * setting empty. */
static void copySetting(char *setting, CFTypeRef value)
{
    if (!isString(value) || !CFStringGetCString((CFStringRef)value, setting, 7, kCFStringEncodingASCII))
        setting[0] = '\0';
}

static CFStringRef entryCountryISO(const void *entry)
{
    if (!isDictionary(entry))
        return NULL;
    CFTypeRef iso = CFDictionaryGetValue((CFDictionaryRef)entry, CFSTR("countryISO"));
    return isString(iso) ? (CFStringRef)iso : NULL;
}

ABActionCallbacks *ABActionRegisterCallbacks(void)
{
    CFLocaleRef locale = CFLocaleCopyCurrent();
    CFTypeRef localeCountry = locale ? CFLocaleGetValue(locale, kCFLocaleCountryCode) : NULL;
    if (!isString(localeCountry))
        localeCountry = NULL;

    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(pluginBundleID);
    if (bundle == NULL) {
        if (locale)
            CFRelease(locale);
        puts("ERROR: Missing " QUILLDIAL_BUNDLE_ID " info.plist!");
        fflush(stdout);
        return NULL;
    }

    CFTypeRef prefix = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("numberPrefix"));
    if (isString(prefix))
        copySetting(numberPrefix, prefix);

    CFTypeRef table = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CountryISOCodes"));
    if (!isDictionary(table)) {
        if (locale)
            CFRelease(locale);
        puts("ERROR: Missing CountryISOCodes dict in plist!");
        fflush(stdout);
        return NULL;
    }

    /* An empty table needs no array; an array that cannot be had is read as
     * a table without a match. */
    CFIndex count = CFDictionaryGetCount((CFDictionaryRef)table);
    const void **entries = NULL;
    if (count > 0 && (size_t)count <= SIZE_MAX / sizeof(*entries)) {
        entries = (const void **)malloc((size_t)count * sizeof(*entries));
        if (entries)
            CFDictionaryGetKeysAndValues((CFDictionaryRef)table, NULL, entries);
    }

    const void *match = NULL;
    if (entries != NULL && localeCountry != NULL) {
        CFIndex limit = count < maxCountryEntries ? count : maxCountryEntries;
        for (UInt16 index = 0; index < limit; ++index) {
            CFStringRef iso = entryCountryISO(entries[index]);
            if (iso != NULL &&
                CFStringCompare((CFStringRef)localeCountry, iso, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
                match = entries[index];
                break;
            }
        }
    }

    if (match != NULL) {
        CFDictionaryRef entry = (CFDictionaryRef)match;
        copySetting(countryISO, CFDictionaryGetValue(entry, CFSTR("countryISO")));
        copySetting(phoneCode, CFDictionaryGetValue(entry, CFSTR("phoneCode")));
        copySetting(phoneIDD, CFDictionaryGetValue(entry, CFSTR("phoneIDD")));
        copySetting(phoneNDD, CFDictionaryGetValue(entry, CFSTR("phoneNDD")));
    } else {
        memcpy(countryISO, "XX", 3);
        memcpy(phoneIDD, "00", 3);
        memcpy(phoneNDD, "0", 2);
        memcpy(phoneCode, "99", 3);
    }

    if (locale)
        CFRelease(locale);
    free(entries);

    ABActionCallbacks *callbacks = (ABActionCallbacks *)malloc(sizeof(*callbacks));
    if (callbacks == NULL)
        return NULL;
    callbacks->version = 0;
    callbacks->property = actionProperty;
    callbacks->title = actionTitle;
    callbacks->enabled = actionEnabled;
    callbacks->selected = actionSelected;
    return callbacks;
}
