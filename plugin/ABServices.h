/*
 * The contacts host's record API and its action-plug-in record: person
 * records, multi-values of (value, label, identifier) and the callbacks
 * record that a plug-in hands to the host.
 *
 * On Linux these are provided by libqdfoundation (platform/contacts).
 */
#ifndef QUILLDIAL_ABSERVICES_H
#define QUILLDIAL_ABSERVICES_H

#include "CFServices.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QDRecordObj *ABRecordRef;
typedef struct QDRecordObj *ABPersonRef;
typedef const struct QDMultiValueObj *ABMultiValueRef;
typedef struct QDMultiValueObj *ABMutableMultiValueRef;

/* The callbacks record: five 64-bit words. */
typedef CFStringRef (*ABActionPropertyCallback)(void);
typedef CFStringRef (*ABActionTitleCallback)(ABPersonRef person, CFStringRef identifier);
typedef Boolean (*ABActionEnabledCallback)(ABPersonRef person, CFStringRef identifier);
typedef void (*ABActionSelectedCallback)(ABPersonRef person, CFStringRef identifier);

typedef struct {
    uint64_t version;
    ABActionPropertyCallback property;
    ABActionTitleCallback title;
    ABActionEnabledCallback enabled;
    ABActionSelectedCallback selected;
} ABActionCallbacks;

typedef ABActionCallbacks *(*ABActionRegisterCallbacksFunction)(void);

/* Property names */
QD_PLATFORM_API extern const CFStringRef kABPhoneProperty;
QD_PLATFORM_API extern const CFStringRef kABFirstNameProperty;
QD_PLATFORM_API extern const CFStringRef kABLastNameProperty;
QD_PLATFORM_API extern const CFStringRef kABOrganizationProperty;

/* Phone labels */
QD_PLATFORM_API extern const CFStringRef kABPhoneWorkLabel;
QD_PLATFORM_API extern const CFStringRef kABPhoneHomeLabel;
QD_PLATFORM_API extern const CFStringRef kABPhoneMobileLabel;
QD_PLATFORM_API extern const CFStringRef kABPhoneMainLabel;
QD_PLATFORM_API extern const CFStringRef kABPhoneWorkFAXLabel;
QD_PLATFORM_API extern const CFStringRef kABPhoneHomeFAXLabel;
QD_PLATFORM_API extern const CFStringRef kABPhonePagerLabel;
QD_PLATFORM_API extern const CFStringRef kABOtherLabel;

/* Records: a copy of the value (retained), or null when the record has none. */
QD_PLATFORM_API ABPersonRef ABPersonCreate(void);
QD_PLATFORM_API CFTypeRef ABRecordCopyValue(ABRecordRef record, CFStringRef property);
QD_PLATFORM_API Boolean ABRecordSetValue(ABRecordRef record, CFStringRef property, CFTypeRef value);

/* Multi-values */
QD_PLATFORM_API ABMutableMultiValueRef ABMultiValueCreateMutable(void);
/* Adds an entry; *outIdentifier (when not null) gets its new identifier, not owned. */
QD_PLATFORM_API Boolean ABMultiValueAdd(ABMutableMultiValueRef multiValue, CFTypeRef value, CFStringRef label,
                                        CFStringRef *outIdentifier);
QD_PLATFORM_API CFIndex ABMultiValueCount(ABMultiValueRef multiValue);
/* Position of the entry with that identifier, or -1. */
QD_PLATFORM_API CFIndex ABMultiValueIndexForIdentifier(ABMultiValueRef multiValue, CFStringRef identifier);
/* Owned copies, or null when index is out of range. */
QD_PLATFORM_API CFTypeRef ABMultiValueCopyValueAtIndex(ABMultiValueRef multiValue, CFIndex index);
QD_PLATFORM_API CFStringRef ABMultiValueCopyLabelAtIndex(ABMultiValueRef multiValue, CFIndex index);
QD_PLATFORM_API CFStringRef ABMultiValueCopyIdentifierAtIndex(ABMultiValueRef multiValue, CFIndex index);

#ifdef __cplusplus
}
#endif

#endif
