/*
 * USB user-client services the phone link calls: device matching and
 * iteration, plug-in interfaces, the device and interface objects with their
 * method tables, and the master port.
 *
 * Objects are called through their table, as in (*dev)->USBDeviceOpen(dev).
 * On Linux these are provided by libqdiousb (platform/usb), over a simulated
 * phone or over libusb.
 */
#ifndef QUILLDIAL_IOUSBSERVICES_H
#define QUILLDIAL_IOUSBSERVICES_H

#include "../plugin/CFServices.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef SInt32 kern_return_t;
typedef kern_return_t IOReturn;
typedef UInt32 mach_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void *LPVOID;
typedef CFUUIDBytes REFIID;

#define MACH_PORT_NULL ((mach_port_t)0)
#define IO_OBJECT_NULL ((io_object_t)0)

/*
 * Status codes. 0 is success; every cause of failure has its own code.
 * This list is the one place where they are defined (docs/usb-status.md
 * explains them).
 */
#define kIOReturnSuccess          ((IOReturn)0)
#define kIOReturnError            ((IOReturn)0xE0DA0001) /* other or unknown failure */
#define kIOReturnNoDevice         ((IOReturn)0xE0DA0002) /* no such device, or it is gone */
#define kIOReturnNotOpen          ((IOReturn)0xE0DA0003) /* device or interface not open */
#define kIOReturnExclusiveAccess  ((IOReturn)0xE0DA0004) /* held by someone else (busy) */
#define kIOReturnNotPermitted     ((IOReturn)0xE0DA0005) /* access denied */
#define kIOUSBPipeStalled         ((IOReturn)0xE0DA0006) /* the device stalled the request */
#define kIOReturnTimeout          ((IOReturn)0xE0DA0007) /* no answer within the timeout */
#define kIOReturnBadArgument      ((IOReturn)0xE0DA0008) /* invalid argument, handle or pipe */
#define kIOReturnNoMemory         ((IOReturn)0xE0DA0009) /* out of memory */
#define kIOReturnNotResponding    ((IOReturn)0xE0DA000A) /* device gone while in use */
#define kIOReturnOverrun          ((IOReturn)0xE0DA000B) /* device sent more than asked for */
#define kIOReturnUnsupported      ((IOReturn)0xE0DA000C) /* operation not supported */
#define kIOReturnNotFound         ((IOReturn)0xE0DA000D) /* no such configuration, interface or setting */
#define kIOReturnAborted ((IOReturn)0xE0DA000E)          /* stopped: the caller asked the services to stop */

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)

/* Mach */
QD_PLATFORM_API mach_port_t mach_task_self(void);
QD_PLATFORM_API kern_return_t mach_port_deallocate(mach_port_t task, mach_port_t name);
QD_PLATFORM_API kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t *masterPort);

/* Matching and iteration */
QD_PLATFORM_API CFMutableDictionaryRef IOServiceMatching(const char *className);
/* Takes over one reference of matching, whatever the outcome. */
QD_PLATFORM_API kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                                           io_iterator_t *existing);
QD_PLATFORM_API io_object_t IOIteratorNext(io_iterator_t iterator);
QD_PLATFORM_API kern_return_t IOObjectRelease(io_object_t object);

#define kIOUSBFindInterfaceDontCare 0xFFFF

/*
 * Plug-in interfaces. Every table begins with these four slots:
 *   _reserved       always NULL
 *   QueryInterface  *ppv = the object that answers iid, with one reference
 *                   added, and S_OK; else *ppv = NULL and E_NOINTERFACE. On a
 *                   plug-in interface, the device (or interface) interface ID
 *                   makes a new device (or interface) object.
 *   AddRef          adds a reference; returns the new count
 *   Release         drops a reference; returns the count left. At the last
 *                   one the object goes, closing an open device or releasing
 *                   a claimed interface first.
 */
#define IUNKNOWN_C_GUTS                                              \
    void *_reserved;                                                 \
    HRESULT (*QueryInterface)(void *thisPointer, REFIID iid, LPVOID *ppv); \
    ULONG (*AddRef)(void *thisPointer);                              \
    ULONG (*Release)(void *thisPointer)

typedef struct IOCFPlugInInterfaceStruct {
    IUNKNOWN_C_GUTS;
    UInt16 version;  /* 1 */
    UInt16 revision; /* 0 */
} IOCFPlugInInterface;

QD_PLATFORM_API kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType,
                                                                CFUUIDRef interfaceType,
                                                                IOCFPlugInInterface ***theInterface,
                                                                SInt32 *theScore);
QD_PLATFORM_API kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface **interface);

/* Identifiers (our own values) */
#define kIOCFPlugInInterfaceID \
    CFUUIDGetConstantUUIDWithBytes(0, 0x02, 0x9d, 0x05, 0x24, 0xfb, 0x1d, 0x4f, 0x87, \
                                   0x94, 0x9c, 0x72, 0x91, 0x0e, 0x90, 0xc9, 0xc0)
#define kIOUSBDeviceUserClientTypeID \
    CFUUIDGetConstantUUIDWithBytes(0, 0xcd, 0xb2, 0x6c, 0xbc, 0x86, 0xea, 0x4d, 0xa6, \
                                   0x97, 0x85, 0x8c, 0xf6, 0x86, 0x1c, 0x14, 0xbf)
#define kIOUSBInterfaceUserClientTypeID \
    CFUUIDGetConstantUUIDWithBytes(0, 0xf8, 0xd4, 0x7c, 0xc1, 0x64, 0x37, 0x41, 0xd7, \
                                   0x90, 0xf8, 0x79, 0x11, 0x28, 0xdb, 0x1d, 0x09)
#define kIOUSBDeviceInterfaceID \
    CFUUIDGetConstantUUIDWithBytes(0, 0xf6, 0x9d, 0x98, 0xd1, 0x2b, 0xc8, 0x44, 0xfe, \
                                   0xa3, 0x75, 0xe9, 0x5f, 0x57, 0x4a, 0x8e, 0x55)
#define kIOUSBInterfaceInterfaceID \
    CFUUIDGetConstantUUIDWithBytes(0, 0x5b, 0x3e, 0x61, 0x0a, 0x9c, 0x47, 0x4e, 0x21, \
                                   0x8d, 0x52, 0x17, 0xc4, 0x3a, 0x6f, 0x90, 0xb8)

/* USB records */
typedef struct {
    UInt8 bmRequestType;
    UInt8 bRequest;
    UInt16 wValue;
    UInt16 wIndex;
    UInt16 wLength;
    void *pData;
    UInt32 wLenDone;
} IOUSBDevRequest;

typedef struct __attribute__((packed)) {
    UInt8 bLength;
    UInt8 bDescriptorType;
    UInt16 wTotalLength;
    UInt8 bNumInterfaces;
    UInt8 bConfigurationValue;
    UInt8 iConfiguration;
    UInt8 bmAttributes;
    UInt8 MaxPower;
} IOUSBConfigurationDescriptor;
typedef IOUSBConfigurationDescriptor *IOUSBConfigurationDescriptorPtr;

typedef struct {
    UInt16 bInterfaceClass;
    UInt16 bInterfaceSubClass;
    UInt16 bInterfaceProtocol;
    UInt16 bAlternateSetting;
} IOUSBFindInterfaceRequest;

enum { kUSBOut = 0, kUSBIn = 1, kUSBNone = 2, kUSBAnyDirn = 3 };
enum { kUSBControl = 0, kUSBIsoc = 1, kUSBBulk = 2, kUSBInterrupt = 3, kUSBAnyType = 0xFF };

/*
 * The device object's table. Tables are filled by slot name, so a slot moved
 * here cannot be wired to the wrong function.
 */
typedef struct IOUSBDeviceStruct {
    IUNKNOWN_C_GUTS;
    /* Opens the device for this object: kIOReturnExclusiveAccess when it is
     * already open through it; when the system refuses, kIOReturnNotPermitted
     * (access denied) or kIOReturnExclusiveAccess (busy). */
    IOReturn (*USBDeviceOpen)(void *self);
    /* Closes it: kIOReturnNotOpen when it was not open. */
    IOReturn (*USBDeviceClose)(void *self);
    /* The number of configurations; the device need not be open. */
    IOReturn (*GetNumberOfConfigurations)(void *self, UInt8 *numConfig);
    /* *desc = the whole configuration descriptor of that index (wTotalLength
     * bytes), kept as long as the object lives; the device need not be open. */
    IOReturn (*GetConfigurationDescriptorPtr)(void *self, UInt8 configIndex, IOUSBConfigurationDescriptorPtr *desc);
    /* Sets the configuration of that bConfigurationValue; needs the device open. */
    IOReturn (*SetConfiguration)(void *self, UInt8 configNum);
    /* *iter = the handles of the active configuration's interfaces whose
     * descriptors match req (kIOUSBFindInterfaceDontCare matches any value);
     * needs the device open. */
    IOReturn (*CreateInterfaceIterator)(void *self, IOUSBFindInterfaceRequest *req, io_iterator_t *iter);
} IOUSBDeviceInterface;

/*
 * The interface object's table. The methods after USBInterfaceClose need the
 * interface open (kIOReturnNotOpen otherwise). Pipe n (1 to the number of
 * endpoints) is the nth endpoint of the current alternate setting; pipe 0 is
 * the device's default control pipe.
 */
typedef struct IOUSBInterfaceStruct {
    IUNKNOWN_C_GUTS;
    /* Claims the interface: kIOReturnExclusiveAccess when it is already open
     * through this object, or when the system has it claimed elsewhere. */
    IOReturn (*USBInterfaceOpen)(void *self);
    /* Releases it: kIOReturnNotOpen when it was not open. */
    IOReturn (*USBInterfaceClose)(void *self);
    /* The number of endpoints of the current alternate setting. */
    IOReturn (*GetNumEndpoints)(void *self, UInt8 *intfNumEndpoints);
    IOReturn (*SetAlternateInterface)(void *self, UInt8 alternateSetting);
    /* Pipe pipeRef's direction (kUSBIn, kUSBOut), endpoint number, transfer
     * type (kUSBControl ... kUSBInterrupt), maximum packet size and interval;
     * any of them may be NULL. */
    IOReturn (*GetPipeProperties)(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number,
                                  UInt8 *transferType, UInt16 *maxPacketSize, UInt8 *interval);
    /* A request on pipe 0 (any other is kIOReturnBadArgument): pData holds
     * wLength bytes; wLenDone gets the bytes moved. Ends within the control
     * timeout. */
    IOReturn (*ControlRequest)(void *self, UInt8 pipeRef, IOUSBDevRequest *req);
    /* Reads an IN pipe (not control) into buf: *size is the room in, the bytes
     * read out. Ends within the read timeout. */
    IOReturn (*ReadPipe)(void *self, UInt8 pipeRef, void *buf, UInt32 *size);
} IOUSBInterfaceInterface;

#ifdef __cplusplus
}
#endif

#endif
