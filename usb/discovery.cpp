/*
 * Phone discovery and device set-up: finds every attached phone by vendor
 * and product, opens it, sets its first configuration and hands each of its
 * interfaces to dealWithInterface.
 */
#include "plugin/Quilldial.h"
#include "usb/phone_id.h"

#include <stdio.h>

// The work runs as nested loops: QuilldialInit walks the matched devices and dealWithDevice walks
// the interfaces of each, so one phone is finished with before the next is opened. dealWithDevice
// returns nothing: a phone that fails prints a message and the outer loop goes on. Each loop
// releases the handles it draws, after the call that used them. masterPort is the one changeable
// global here, and it holds a live port only while QuilldialInit runs.
mach_port_t masterPort;

static const SInt32 kPhoneVendorID = QD_PHONE_VENDOR_ID;
static const SInt32 kPhoneProductID = QD_PHONE_PRODUCT_ID;

// Returns IOMasterPort's error code, -1 when the dictionary or a number cannot be made, and 0 once
// the walk has run, so 0 does not mean that a phone was found.
SInt32 QuilldialInit(void)
{
    kern_return_t kr;
    CFMutableDictionaryRef matchingDict;
    CFNumberRef numberRef;
    SInt32 vendorID = kPhoneVendorID;
    SInt32 productID = kPhoneProductID;
    io_iterator_t iterator = 0;
    io_service_t usbDevice;

    kr = IOMasterPort(MACH_PORT_NULL, &masterPort);
    if (kr != 0) {
        printf("Quilldial: could not create master port, err = %08x\n", (unsigned)kr);
        return kr;
    }

    matchingDict = IOServiceMatching("IOUSBDevice");
    if (matchingDict == NULL) {
        puts("Quilldial: could not create matching dictionary");
        mach_port_deallocate(mach_task_self(), masterPort);
        return -1;
    }

    numberRef = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &vendorID);
    if (numberRef == NULL) {
        puts("Quilldial: could not create CFNumberRef for vendor");
        // Until the lookup takes the dictionary over, an early return has to release it as well as
        // the port.
        CFRelease(matchingDict);
        mach_port_deallocate(mach_task_self(), masterPort);
        return -1;
    }
    CFDictionaryAddValue(matchingDict, CFSTR("idVendor"), numberRef);
    // Dropped before numberRef is reused for the product, or this reference would be lost; the
    // dictionary holds its own.
    CFRelease(numberRef);

    numberRef = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &productID);
    if (numberRef == NULL) {
        puts("Quilldial: could not create CFNumberRef for product");
        CFRelease(matchingDict);
        mach_port_deallocate(mach_task_self(), masterPort);
        return -1;
    }
    CFDictionaryAddValue(matchingDict, CFSTR("idProduct"), numberRef);
    CFRelease(numberRef);

    /* The lookup takes over the dictionary; a failed lookup leaves nothing to walk. */
    IOServiceGetMatchingServices(masterPort, matchingDict, &iterator);

    while ((usbDevice = IOIteratorNext(iterator)) != 0) {
        dealWithDevice(usbDevice);
        IOObjectRelease(usbDevice);
    }

    IOObjectRelease(iterator);
    iterator = 0;

    mach_port_deallocate(mach_task_self(), masterPort);
    return 0;
}

void dealWithDevice(io_service_t device)
{
    kern_return_t kr;
    HRESULT res;
    IOCFPlugInInterface **iodev = NULL;
    IOUSBDeviceInterface **dev = NULL;
    SInt32 score = 0;
    UInt8 numConfig = 0;
    IOUSBConfigurationDescriptorPtr configDesc = NULL;
    IOUSBFindInterfaceRequest interfaceRequest;
    io_iterator_t interfaceIterator = 0;
    io_service_t usbInterface;
    ULONG refsLeft;

    kr = IOCreatePlugInInterfaceForService(device, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                           &iodev, &score);
    if (kr != 0 || iodev == NULL) {
        printf("Quilldial: unable to create plugin. ret = %08x, iodev = %p\n", (unsigned)kr, (void *)iodev);
        return;
    }

    res = (*iodev)->QueryInterface(iodev, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), (LPVOID *)&dev);
    // QueryInterface makes a separate object with its own reference, so the plug-in is finished
    // with here whether or not dev was obtained.
    IODestroyPlugInInterface(iodev);
    if (res != 0 || dev == NULL) {
        printf("Quilldial: unable to create a device interface. ret = %08x, dev = %p\n", (unsigned)res,
               (void *)dev);
        return;
    }

    kr = (*dev)->USBDeviceOpen(dev);
    if (kr != 0) {
        printf("Quilldial: unable to open device. ret = %08x\n", (unsigned)kr);
        (*dev)->Release(dev);
        return;
    }

    kr = (*dev)->GetNumberOfConfigurations(dev, &numConfig);
    if (kr != 0 || numConfig == 0) {
        printf("Quilldial: unable to obtain the number of configurations. ret = %08x\n", (unsigned)kr);
        goto failed;
    }

    kr = (*dev)->GetConfigurationDescriptorPtr(dev, 0, &configDesc);
    if (kr != 0) {
        puts("Quilldial: unable to get config descriptor for index 0");
        goto failed;
    }

    // The index counts from 0, but SetConfiguration wants the number the device gave the
    // configuration: if the descriptor at index 0 carries value 1, 1 is passed. The descriptor
    // lives as long as dev and is not freed here.
    kr = (*dev)->SetConfiguration(dev, configDesc->bConfigurationValue);
    if (kr != 0) {
        puts("Quilldial: unable to set the configuration");
        goto failed;
    }

    interfaceRequest.bInterfaceClass = kIOUSBFindInterfaceDontCare;
    interfaceRequest.bInterfaceSubClass = kIOUSBFindInterfaceDontCare;
    interfaceRequest.bInterfaceProtocol = kIOUSBFindInterfaceDontCare;
    interfaceRequest.bAlternateSetting = kIOUSBFindInterfaceDontCare;
    // Lists the active configuration's interfaces, so it has to follow SetConfiguration; four
    // wildcards let every interface through.
    kr = (*dev)->CreateInterfaceIterator(dev, &interfaceRequest, &interfaceIterator);
    if (kr != 0) {
        puts("Quilldial: unable to create interface iterator");
        goto failed;
    }

    while ((usbInterface = IOIteratorNext(interfaceIterator)) != 0) {
        dealWithInterface(usbInterface);
        IOObjectRelease(usbInterface);
    }
    IOObjectRelease(interfaceIterator);

    // A failed close still needs the release, but must not go to failed, which would close again.
    kr = (*dev)->USBDeviceClose(dev);
    if (kr != 0) {
        printf("Quilldial: error closing device - %08x\n", (unsigned)kr);
        (*dev)->Release(dev);
        return;
    }

    refsLeft = (*dev)->Release(dev);
    if (refsLeft != 0)
        printf("Quilldial: error releasing device - %08x\n", (unsigned)refsLeft);
    return;

// Every jump here comes after USBDeviceOpen succeeded, so both calls are due. C++ forbids a goto
// past an initialised local, so new ones belong at the top.
failed:
    (*dev)->USBDeviceClose(dev);
    (*dev)->Release(dev);
}
