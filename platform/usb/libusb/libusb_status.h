// How libusb's error codes become the services' status codes.
#pragma once

#include "qd/usb_backend.h"

namespace qd::usb {

// The status for a libusb result: 0 and positive counts are success,
// each LIBUSB_ERROR_* has its code (docs/libusb-backend.md lists them).
Status libusbStatus(int result);

}  // namespace qd::usb
