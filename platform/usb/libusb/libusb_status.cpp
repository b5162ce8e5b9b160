// libusb error codes to status codes, in one place.
#include "platform/usb/libusb/libusb_status.h"

#include "usb/IOUSBServices.h"

#include <libusb.h>

namespace qd::usb {

Status libusbStatus(int result)
{
    if (result >= 0) return kIOReturnSuccess;
    switch (result) {
    case LIBUSB_ERROR_IO: return kIOReturnNotResponding;  // the transfer failed on the bus
    case LIBUSB_ERROR_INVALID_PARAM: return kIOReturnBadArgument;
    case LIBUSB_ERROR_ACCESS: return kIOReturnNotPermitted;
    case LIBUSB_ERROR_NO_DEVICE: return kIOReturnNoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return kIOReturnNotFound;
    case LIBUSB_ERROR_BUSY: return kIOReturnExclusiveAccess;
    case LIBUSB_ERROR_TIMEOUT: return kIOReturnTimeout;
    case LIBUSB_ERROR_OVERFLOW: return kIOReturnOverrun;
    case LIBUSB_ERROR_PIPE: return kIOUSBPipeStalled;
    case LIBUSB_ERROR_NO_MEM: return kIOReturnNoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED: return kIOReturnUnsupported;
    default: return kIOReturnError;  // INTERRUPTED, OTHER and anything newer
    }
}

}  // namespace qd::usb
