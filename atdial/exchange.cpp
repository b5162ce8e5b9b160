/*
 * One AT command exchange: the command goes out in a vendor control request,
 * pipe 1 is polled until the phone's ready notification starts with "5", and
 * the reply is fetched with a second control request.
 */
#include "atdial/protocol.h"
#include "atdial/timing.h"
#include "plugin/Quilldial.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

char atCommand[1024];

static_assert(kReadyWaitLimit == std::chrono::seconds(5), "the message below says 5 seconds");

UInt8 sendATCommand(IOUSBInterfaceInterface **intf)
{
    IOReturn kr;
    IOUSBDevRequest request;
    UInt32 readCount;
    std::chrono::microseconds waited(0);

    request.bmRequestType = kCommandRequestType;
    request.bRequest = kCommandRequest;
    request.wValue = 0;
    request.wIndex = 0;
    request.wLength = (UInt16)strnlen(atCommand, sizeof atCommand);
    request.pData = atCommand;
    request.wLenDone = 0;

    kr = (*intf)->ControlRequest(intf, 0, &request);
    if (kr != 0) {
        printf("Error: ControlRequest write failed, err %08x", (unsigned)kr);
        return 1;
    }

    usleep(kAfterCommandPause);

    for (;;) {
        readCount = kNotifyReadCount;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        kr = (*intf)->ReadPipe(intf, kNotifyPipeRef, atCommand, &readCount);
        waited += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        if (kr != 0) {
            printf("Error: ReadPipe failed, err %08x\n", (unsigned)kr);
            return 1;
        }

        usleep(kAfterReadPause);
        waited += std::chrono::microseconds(kAfterReadPause);

        if ((UInt8)atCommand[0] == kReadyByte)
            break;
        if (waited >= kReadyWaitLimit) {
            puts("Error: phone gave no ready notification within 5 seconds");
            return 1;
        }
    }

    /* The length byte is unsigned: at most 255, well inside the buffer. */
    request.bmRequestType = kReplyRequestType;
    request.bRequest = kReplyRequest;
    request.wLength = (UInt8)atCommand[1];
    request.wLenDone = 0;

    kr = (*intf)->ControlRequest(intf, 0, &request);
    if (kr != 0) {
        printf("Error: ControlRequest read failed, err %08x", (unsigned)kr);
        return 1;
    }

    memset(atCommand, 0, sizeof atCommand);
    usleep(kAfterReplyPause);
    return 0;
}
