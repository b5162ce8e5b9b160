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

/* Plug-in interfaces */
#define IUNKNOWN_C_GUTS                                              \
    void *_reserved;                                                 \
    HRESULT (*QueryInterface)(void *thisPointer, REFIID iid, LPVOID *ppv); \
    ULONG (*AddRef)(void *thisPointer);                              \
    ULONG (*Release)(void *thisPointer)

typedef struct IOCFPlugInInterfaceStruct {
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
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

/* The device object's table */
typedef struct IOUSBDeviceStruct {
    IUNKNOWN_C_GUTS;
    IOReturn (*USBDeviceOpen)(void *self);
    IOReturn (*USBDeviceClose)(void *self);
    IOReturn (*GetNumberOfConfigurations)(void *self, UInt8 *numConfig);
    IOReturn (*GetConfigurationDescriptorPtr)(void *self, UInt8 configIndex, IOUSBConfigurationDescriptorPtr *desc);
    IOReturn (*SetConfiguration)(void *self, UInt8 configNum);
    IOReturn (*CreateInterfaceIterator)(void *self, IOUSBFindInterfaceRequest *req, io_iterator_t *iter);
} IOUSBDeviceInterface;

/* The interface object's table */
typedef struct IOUSBInterfaceStruct {
    IUNKNOWN_C_GUTS;
    IOReturn (*USBInterfaceOpen)(void *self);
    IOReturn (*USBInterfaceClose)(void *self);
    IOReturn (*GetNumEndpoints)(void *self, UInt8 *intfNumEndpoints);
    IOReturn (*SetAlternateInterface)(void *self, UInt8 alternateSetting);
    IOReturn (*GetPipeProperties)(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number,
                                  UInt8 *transferType, UInt16 *maxPacketSize, UInt8 *interval);
    IOReturn (*ControlRequest)(void *self, UInt8 pipeRef, IOUSBDevRequest *req);
    IOReturn (*ReadPipe)(void *self, UInt8 pipeRef, void *buf, UInt32 *size);
} IOUSBInterfaceInterface;

#ifdef __cplusplus
}
#endif

#endif
