/*
 * Quilldial's own names: the exported entries and buffers, and the
 * functions the subsystems call in one another.
 */
#ifndef QUILLDIAL_H
#define QUILLDIAL_H

#include "ABServices.h"
#include "../usb/IOUSBServices.h"

#ifdef __cplusplus
#define QD_EXTERN_C extern "C"
#else
#define QD_EXTERN_C extern
#endif

#define QD_EXPORT QD_EXTERN_C __attribute__((visibility("default")))
#define QD_HIDDEN QD_EXTERN_C __attribute__((visibility("hidden")))

/* Dialling settings: NUL-terminated ASCII, at most 6 characters each. */
QD_EXPORT char countryISO[7];
QD_EXPORT char numberPrefix[7];
QD_EXPORT char phoneCode[7];
QD_EXPORT char phoneIDD[7];
QD_EXPORT char phoneNDD[7];

/* The length of the national numbers of the user's country, where they are
 * written without the trunk prefix but dialled with it; 0 elsewhere. */
QD_HIDDEN UInt8 nationalNumberLength;

/* What registration keeps of every country entry, by calling code (1 to
 * 999): the trunk prefix that foreign numbers of that code lose. */
typedef struct {
    char ndd[7];
    UInt8 flags;
} CallingCodeEntry;
enum {
    callingCodeKnown = 1,    /* ndd holds the code's trunk prefix */
    callingCodeBareNDD = 2   /* no number of the code begins with it: dropped unbracketed too */
};
QD_HIDDEN CallingCodeEntry callingCodes[1000];

/* The dial string of the latest selection. */
QD_EXPORT char dialNumCString[64];
/* The command being exchanged with the phone, its notification and reply. */
QD_EXPORT char atCommand[1024];
/* The master port, held only within one call of QuilldialInit. */
QD_EXPORT mach_port_t masterPort;

/* The identifier the plug-in's bundle declares, fixed by the build. */
#ifndef QUILLDIAL_BUNDLE_ID
#define QUILLDIAL_BUNDLE_ID "org.quilldial.Quilldial"
#endif
#define pluginBundleID CFSTR(QUILLDIAL_BUNDLE_ID)

/* Registration and the action callbacks */
QD_EXPORT ABActionCallbacks *ABActionRegisterCallbacks(void);
QD_EXPORT CFStringRef actionProperty(void);
QD_EXPORT CFStringRef actionTitle(ABPersonRef person, CFStringRef identifier);
QD_EXPORT Boolean actionEnabled(ABPersonRef person, CFStringRef identifier);
QD_EXPORT void actionSelected(ABPersonRef person, CFStringRef identifier);

/* Dial string: rewrites the 64-byte number buffer in place. Returns 0, or 1
 * when the result would not fit 63 characters (the buffer is then empty and
 * a line says so). */
QD_HIDDEN int buildDialString(char *number);

/* Discovery, set-up and the pipe check */
QD_EXPORT SInt32 QuilldialInit(void);
QD_EXPORT void dealWithDevice(io_service_t device);
QD_EXPORT void dealWithInterface(io_service_t interfaceHandle);
QD_EXPORT void dealWithPipes(IOUSBInterfaceInterface **intf, UInt8 numEndpoints);

/* AT command dialling */
QD_EXPORT UInt8 sendATCommand(IOUSBInterfaceInterface **intf);
QD_EXPORT UInt8 transferData(IOUSBInterfaceInterface **intf, UInt8 inPipeRef, UInt8 outPipeRef);

#endif
