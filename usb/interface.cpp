/*
 * Interface set-up and the pipe check: opens one interface of the phone
 * (switching to alternate setting 1 when the current one has no endpoints),
 * looks for an IN and an OUT pipe of bulk or interrupt type, and dials
 * through the interface when it has both.
 */
#include "plugin/Quilldial.h"

#include <stdio.h>

/* In alternate setting 1 these pipes are scanned, whatever count is reported. */
static const UInt8 kAltSettingPipes = 6;

// Borrows the handle, which the caller releases, and keeps the interface open throughout
// dealWithPipes, because the pipe calls answer kIOReturnNotOpen otherwise. A failure is only
// printed, so the caller goes on to the next interface.
void dealWithInterface(io_service_t interfaceHandle)
{
    kern_return_t kr;
    HRESULT res;
    IOCFPlugInInterface **iodev = NULL;
    IOUSBInterfaceInterface **intf = NULL;
    SInt32 score = 0;
    UInt8 numEndpoints = 0;
    ULONG refsLeft;

    kr = IOCreatePlugInInterfaceForService(interfaceHandle, kIOUSBInterfaceUserClientTypeID,
                                           kIOCFPlugInInterfaceID, &iodev, &score);
    if (kr != 0 || iodev == NULL) {
        printf("Quilldial: unable to create plugin. ret = %08x, iodev = %p\n", (unsigned)kr, (void *)iodev);
        return;
    }

    res = (*iodev)->QueryInterface(iodev, CFUUIDGetUUIDBytes(kIOUSBInterfaceInterfaceID), (LPVOID *)&intf);
    // intf carries its own reference, so the plug-in can go before the result is tested, which
    // covers the failure path too.
    IODestroyPlugInInterface(iodev);
    if (res != 0 || intf == NULL) {
        printf("Quilldial: unable to create a device interface. ret = %08x, intf = %p\n", (unsigned)res,
               (void *)intf);
        return;
    }

    kr = (*intf)->USBInterfaceOpen(intf);
    if (kr != 0) {
        printf("Quilldial: unable to open interface. ret = %08x\n", (unsigned)kr);
        (*intf)->Release(intf);
        return;
    }

    kr = (*intf)->GetNumEndpoints(intf, &numEndpoints);
    if (kr != 0) {
        printf("Quilldial: unable to get number of endpoints. ret = %08x\n", (unsigned)kr);
        goto failed;
    }

    // Pipe numbers refer to the current alternate setting, so the switch has to come before the
    // scan. The second GetNumEndpoints serves only as a check that the call succeeds: its count is
    // replaced by kAltSettingPipes.
    if (numEndpoints == 0) {
        kr = (*intf)->SetAlternateInterface(intf, 1);
        if (kr != 0) {
            printf("Quilldial: unable to set alternate interface 1. ret = %08x\n", (unsigned)kr);
            goto failed;
        }
        kr = (*intf)->GetNumEndpoints(intf, &numEndpoints);
        if (kr != 0) {
            printf("Quilldial: unable to get number of endpoints - alt setting 1. ret = %08x\n", (unsigned)kr);
            goto failed;
        }
        numEndpoints = kAltSettingPipes;
    }

    dealWithPipes(intf, numEndpoints);

    kr = (*intf)->USBInterfaceClose(intf);
    if (kr != 0) {
        printf("Quilldial: unable to close interface. ret = %08x\n", (unsigned)kr);
        (*intf)->Release(intf);
        return;
    }

    // QueryInterface gave one reference, so 0 is expected; another count means the object is still
    // held somewhere.
    refsLeft = (*intf)->Release(intf);
    if (refsLeft != 0)
        printf("Quilldial: unable to release interface. ret = %08x\n", (unsigned)refsLeft);
    return;

// Reached only with the interface open, hence the close before the release; a refused
// USBInterfaceOpen releases without closing.
failed:
    (*intf)->USBInterfaceClose(intf);
    (*intf)->Release(intf);
}

// Keeps the first match in each direction: with pipe 1 interrupt IN, pipe 2 bulk OUT and pipe 3
// bulk IN, inPipeRef is 1, outPipeRef is 2 and pipe 3 is passed over. 0 can mean none found
// because pipe 0 is the control pipe and the scan starts at 1. The caller still owns intf and
// closes it.
void dealWithPipes(IOUSBInterfaceInterface **intf, UInt8 numEndpoints)
{
    kern_return_t kr;
    UInt8 inPipeRef = 0;
    UInt8 outPipeRef = 0;
    int pipeRef;

    /* An int counter, so that a count of 255 ends after pipe 255. */
    for (pipeRef = 1; pipeRef <= numEndpoints; pipeRef++) {
        UInt8 direction = 0, number = 0, transferType = 0, interval = 0;
        UInt16 maxPacketSize = 0;

        kr = (*intf)->GetPipeProperties(intf, (UInt8)pipeRef, &direction, &number, &transferType,
                                        &maxPacketSize, &interval);
        if (kr != 0) {
            printf("Quilldial: Unable to get USB pipe properties for pipe %d, err = %08x\n", pipeRef,
                   (unsigned)kr);
            return;
        }

        if (transferType == kUSBBulk || transferType == kUSBInterrupt) {
            if (direction == kUSBIn && inPipeRef == 0)
                inPipeRef = (UInt8)pipeRef;
            else if (direction == kUSBOut && outPipeRef == 0)
                outPipeRef = (UInt8)pipeRef;
        }
    }

    // An interface that lacks either direction is skipped without a message.
    if (inPipeRef != 0 && outPipeRef != 0)
        transferData(intf, inPipeRef, outPipeRef);
}
