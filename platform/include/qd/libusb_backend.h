// The backend for real phones on this computer, over libusb.
#pragma once

#include "qd/usb_backend.h"

#include <memory>
#include <string>

namespace qd::usb {

// A backend over a new libusb context (given back when the last reference
// goes). Null, with a reason in *error, when libusb cannot be initialised.
std::shared_ptr<Backend> makeLibusbBackend(std::string *error);

}  // namespace qd::usb
