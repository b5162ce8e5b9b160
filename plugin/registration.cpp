/*
 * Registration with the contacts host: loads the dialling settings of the
 * user's country from the bundle's information list and hands the host the
 * callbacks record.
 */
#include "plugin/Quilldial.h"
#include "plugin/lines.h"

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
UInt8 nationalNumberLength;
CallingCodeEntry callingCodes[1000];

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

/* A value as a line shows it: at most 16 characters, printable ASCII as it
 * is, every other character escaped, so that no control byte reaches the
 * terminal. */
static void showValue(CFStringRef value, char *out, size_t size)
{
    size_t used = 0;
    CFIndex length = CFStringGetLength(value);
    out[0] = '\0';
    for (CFIndex i = 0; i < length && used + 8 < size; ++i) {
        if (i == 16) {
            used += (size_t)snprintf(out + used, size - used, "...");
            break;
        }
        UniChar c = CFStringGetCharacterAtIndex(value, i);
        if (c == '"' || c == '\\')
            used += (size_t)snprintf(out + used, size - used, "\\%c", (char)c);
        else if (c >= 0x20 && c < 0x7F)
            used += (size_t)snprintf(out + used, size - used, "%c", (char)c);
        else if (c < 0x80)
            used += (size_t)snprintf(out + used, size - used, "\\x%02x", (unsigned)c);
        else
            used += (size_t)snprintf(out + used, size - used, "\\u%04x", (unsigned)c);
    }
}

static void reportLine(const char *line)
{
    puts(line);
    fflush(stdout);
}

/* Characters a setting may hold: digits; for numberPrefix also "*" and "#". */
static Boolean validSetting(const char *value, Boolean dialCharacters)
{
    for (const char *c = value; *c != '\0'; ++c)
        if (!(*c >= '0' && *c <= '9') && !(dialCharacters && (*c == '*' || *c == '#')))
            return 0;
    return 1;
}

/* Copies a setting (7 bytes) when its value is a string of at most 6 valid
 * characters. Otherwise writes an "ERROR: " line naming the key and the
 * entry (none for numberPrefix) and puts fallback in its place. */
static void loadSetting(char *setting, CFTypeRef value, const char *key, const char *entry, const char *fallback)
{
    const Boolean prefix = entry == NULL;
    char where[96] = "";
    if (!prefix) snprintf(where, sizeof(where), " of" QD_LINE_COUNTRY_ENTRY "%s", entry);
    char used[24];
    if (fallback[0] != '\0')
        snprintf(used, sizeof(used), "\"%s\" used", fallback);
    else
        snprintf(used, sizeof(used), "no prefix used");

    char line[320];
    if (value == NULL) {
        snprintf(line, sizeof(line), QD_LINE_ERROR "%s missing from" QD_LINE_COUNTRY_ENTRY "%s; %s", key, entry, used);
    } else if (!isString(value)) {
        snprintf(line, sizeof(line), QD_LINE_ERROR "%s%s is not a string; %s", key, where, used);
    } else if (CFStringGetCString((CFStringRef)value, setting, 7, kCFStringEncodingASCII) &&
               validSetting(setting, prefix)) {
        return;
    } else {
        char shown[96];
        showValue((CFStringRef)value, shown, sizeof(shown));
        snprintf(line, sizeof(line), QD_LINE_ERROR "%s \"%s\"%s refused: %s, at most 6; %s", key, shown, where,
                 prefix ? "only digits, \"*\" and \"#\"" : "only digits", used);
    }
    memset(setting, 0, 7);
    memcpy(setting, fallback, strlen(fallback));
    reportLine(line);
}

/* A calling code of 1 to 3 digits, not beginning with 0, as a number; 0
 * for anything else. */
static int callingCodeOf(CFTypeRef value)
{
    char code[7];
    if (!isString(value) || !CFStringGetCString((CFStringRef)value, code, sizeof(code), kCFStringEncodingASCII))
        return 0;
    size_t length = strlen(code);
    if (length == 0 || length > 3 || code[0] == '0' || !validSetting(code, 0))
        return 0;
    return atoi(code);
}

/* The keys of a country entry, looked up once rather than for every entry. */
typedef struct {
    CFStringRef countryISO, phoneCode, phoneNDD, noNumberBeginsWithNDD;
} EntryKeys;

/* Notes an entry's trunk prefix under its calling code. Entries that share
 * a code and disagree on the prefix leave the code without one. */
static void keepCallingCode(const void *value, const EntryKeys *keys)
{
    if (!isDictionary(value))
        return;
    CFDictionaryRef entry = (CFDictionaryRef)value;
    int code = callingCodeOf(CFDictionaryGetValue(entry, keys->phoneCode));
    if (code == 0) return;
    CFTypeRef nddValue = CFDictionaryGetValue(entry, keys->phoneNDD);
    char ndd[7];
    if (!isString(nddValue) || !CFStringGetCString((CFStringRef)nddValue, ndd, sizeof(ndd), kCFStringEncodingASCII) ||
        !validSetting(ndd, 0))
        return;
    CFTypeRef bare = CFDictionaryGetValue(entry, keys->noNumberBeginsWithNDD);
    UInt8 flags = callingCodeKnown;
    if (bare != NULL && CFGetTypeID(bare) == CFBooleanGetTypeID() && CFBooleanGetValue((CFBooleanRef)bare))
        flags |= callingCodeBareNDD;

    CallingCodeEntry *slot = &callingCodes[code];
    if (slot->flags == 0) {
        memcpy(slot->ndd, ndd, sizeof(ndd));
        slot->flags = flags;
    } else if (strcmp(slot->ndd, ndd) != 0) {
        memset(slot->ndd, 0, sizeof(slot->ndd));
        slot->flags = callingCodeKnown;
    } else {
        slot->flags &= flags;
    }
}

/* The optional length of national numbers written without the trunk
 * prefix: digits, 1 to 63. */
static void loadNationalNumberLength(CFTypeRef value, const char *entry)
{
    if (value == NULL)
        return;
    char digits[7];
    if (isString(value) && CFStringGetCString((CFStringRef)value, digits, sizeof(digits), kCFStringEncodingASCII) &&
        digits[0] != '\0' && validSetting(digits, 0) && atoi(digits) >= 1 && atoi(digits) <= 63) {
        nationalNumberLength = (UInt8)atoi(digits);
        return;
    }
    char line[320];
    if (isString(value)) {
        char shown[96];
        showValue((CFStringRef)value, shown, sizeof(shown));
        snprintf(line, sizeof(line),
                 QD_LINE_ERROR "nationalNumberLength \"%s\" of" QD_LINE_COUNTRY_ENTRY
                               "%s refused: a number of 1 to 63; none used",
                 shown, entry);
    } else {
        snprintf(line, sizeof(line),
                 QD_LINE_ERROR "nationalNumberLength of" QD_LINE_COUNTRY_ENTRY "%s is not a string; none used", entry);
    }
    reportLine(line);
}

static CFStringRef entryCountryISO(const void *entry, const EntryKeys *keys)
{
    if (!isDictionary(entry))
        return NULL;
    CFTypeRef iso = CFDictionaryGetValue((CFDictionaryRef)entry, keys->countryISO);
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
        puts(QD_LINE_ERROR QD_LINE_MISSING " " QUILLDIAL_BUNDLE_ID " info.plist!");
        fflush(stdout);
        return NULL;
    }

    CFTypeRef prefix = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("numberPrefix"));
    if (prefix != NULL)
        loadSetting(numberPrefix, prefix, "numberPrefix", NULL, "");

    CFTypeRef table = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CountryISOCodes"));
    if (!isDictionary(table)) {
        if (locale)
            CFRelease(locale);
        puts(QD_LINE_ERROR QD_LINE_MISSING " CountryISOCodes dict in plist!");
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

    CFIndex limit = count < maxCountryEntries ? count : maxCountryEntries;
    if (count > maxCountryEntries) {
        char line[128];
        snprintf(line, sizeof(line),
                 QD_LINE_ERROR "CountryISOCodes holds %ld entries; those past the %ldth are not read", (long)count,
                 (long)maxCountryEntries);
        reportLine(line);
    }
    memset(callingCodes, 0, sizeof(callingCodes));
    const EntryKeys keys = {CFSTR("countryISO"), CFSTR("phoneCode"), CFSTR("phoneNDD"), CFSTR("noNumberBeginsWithNDD")};
    if (entries != NULL) {
        for (CFIndex index = 0; index < limit; ++index)
            keepCallingCode(entries[index], &keys);
    }

    const void *match = NULL;
    if (entries != NULL && localeCountry != NULL) {
        for (UInt16 index = 0; index < limit; ++index) {
            CFStringRef iso = entryCountryISO(entries[index], &keys);
            if (iso != NULL &&
                CFStringCompare((CFStringRef)localeCountry, iso, kCFCompareCaseInsensitive) == kCFCompareEqualTo) {
                match = entries[index];
                break;
            }
        }
    }

    nationalNumberLength = 0;
    if (match != NULL) {
        CFDictionaryRef entry = (CFDictionaryRef)match;
        CFStringRef iso = (CFStringRef)CFDictionaryGetValue(entry, CFSTR("countryISO"));
        if (!CFStringGetCString(iso, countryISO, 7, kCFStringEncodingASCII))
            countryISO[0] = '\0';
        char name[96];
        showValue(iso, name, sizeof(name));
        loadSetting(phoneCode, CFDictionaryGetValue(entry, CFSTR("phoneCode")), "phoneCode", name, "99");
        loadSetting(phoneIDD, CFDictionaryGetValue(entry, CFSTR("phoneIDD")), "phoneIDD", name, "00");
        loadSetting(phoneNDD, CFDictionaryGetValue(entry, CFSTR("phoneNDD")), "phoneNDD", name, "0");
        loadNationalNumberLength(CFDictionaryGetValue(entry, CFSTR("nationalNumberLength")), name);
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
