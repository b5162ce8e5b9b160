/*
 * The phone's wire protocol, in one place: what the command exchange sends
 * (exchange.cpp, sequence.cpp), what the simulated phone answers and a
 * scenario names (platform/usb), and what the host reads back from the
 * transcript (host/dial). The timing is in timing.h.
 *
 * One exchange: the command goes out in a vendor control request
 * (kCommandRequestType, kCommandRequest), pipe kNotifyPipeRef is read until
 * the phone's notification begins with kReadyByte (its second byte is the
 * reply's length), and the reply is fetched with a second vendor control
 * request (kReplyRequestType, kReplyRequest).
 */
#ifndef QUILLDIAL_ATDIAL_PROTOCOL_H
#define QUILLDIAL_ATDIAL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

enum {
    kCommandRequestType = 0x42, /* vendor, host to device, endpoint */
    kCommandRequest = 0x12,
    kReplyRequestType = 0xC2, /* vendor, device to host, endpoint */
    kReplyRequest = 0x13,
    kNotifyPipeRef = 1,   /* the interface's first pipe */
    kNotifyReadCount = 3, /* bytes asked of each notification read */
    kReadyByte = 0x35,    /* '5' */
};

/* The notification endpoint of the phone's interface (pipe kNotifyPipeRef). */
#define QD_NOTIFY_ENDPOINT 0x81

/* The dial command: this prefix, the dial string and a line feed. */
#define QD_DIAL_COMMAND_PREFIX "AT1D"

/* Whether a command is the dial command. */
static inline bool isDialCommandText(const uint8_t *bytes, size_t size)
{
    const size_t n = sizeof QD_DIAL_COMMAND_PREFIX - 1;
    if (size < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != (uint8_t)QD_DIAL_COMMAND_PREFIX[i]) return false;
    return true;
}

/* Whether the phone's reply says "OK": its last word is OK, line ends, spaces
 * and NULs after it aside. */
static inline bool replyIsOkText(const uint8_t *bytes, size_t size)
{
    while (size > 0 && (bytes[size - 1] == '\n' || bytes[size - 1] == '\r' || bytes[size - 1] == ' ' ||
                        bytes[size - 1] == '\t' || bytes[size - 1] == 0))
        --size;
    return size >= 2 && bytes[size - 2] == 'O' && bytes[size - 1] == 'K';
}

#endif
