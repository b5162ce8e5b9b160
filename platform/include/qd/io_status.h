// The USB status codes by name: each code of usb/IOUSBServices.h with its
// cause (as the header's comment and docs/usb-status.md give it) and the
// words the host uses for it in its report. Scenario files name codes by
// these names. The test data.status_copies fails when the header or the
// document differs from this list.
#pragma once

#include "usb/IOUSBServices.h"

#include <cstdint>
#include <string_view>

namespace qd::usb {

struct StatusInfo {
    std::uint32_t code;
    std::string_view name;   // as usb/IOUSBServices.h defines it
    std::string_view cause;  // as its comment there says
    std::string_view words;  // for people, e.g. "the phone stalled the request"
};

#define QD_STATUS(name, cause, words) \
    StatusInfo { static_cast<std::uint32_t>(name), #name, cause, words }

inline constexpr StatusInfo kStatuses[] = {
    QD_STATUS(kIOReturnSuccess, "success", "success"),
    QD_STATUS(kIOReturnError, "other or unknown failure", "failure"),
    QD_STATUS(kIOReturnNoDevice, "no such device, or it is gone", "no such device, or it is gone"),
    QD_STATUS(kIOReturnNotOpen, "device or interface not open", "not open"),
    QD_STATUS(kIOReturnExclusiveAccess, "held by someone else (busy)", "the phone is in use by another program"),
    QD_STATUS(kIOReturnNotPermitted, "access denied", "permission denied"),
    QD_STATUS(kIOUSBPipeStalled, "the device stalled the request", "the phone stalled the request"),
    QD_STATUS(kIOReturnTimeout, "no answer within the timeout", "no answer within the timeout"),
    QD_STATUS(kIOReturnBadArgument, "invalid argument, handle or pipe", "bad argument"),
    QD_STATUS(kIOReturnNoMemory, "out of memory", "out of memory"),
    QD_STATUS(kIOReturnNotResponding, "device gone while in use", "the phone stopped responding"),
    QD_STATUS(kIOReturnOverrun, "device sent more than asked for", "the phone sent more than was asked for"),
    QD_STATUS(kIOReturnUnsupported, "operation not supported", "not supported"),
    QD_STATUS(kIOReturnNotFound, "no such configuration, interface or setting", "not found"),
    QD_STATUS(kIOReturnAborted, "stopped: the caller asked the services to stop", "stopped: the dial was interrupted"),
};

#undef QD_STATUS

// The row of a code; null for a code the list lacks.
constexpr const StatusInfo *findStatus(std::uint32_t code)
{
    for (const StatusInfo &s : kStatuses)
        if (s.code == code) return &s;
    return nullptr;
}

// The row of a name; null for a name the list lacks.
constexpr const StatusInfo *findStatus(std::string_view name)
{
    for (const StatusInfo &s : kStatuses)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace qd::usb
