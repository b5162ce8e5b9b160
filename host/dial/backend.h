// Which USB the dial reaches: the phones attached here (libusb), the
// simulated phone, or the devices of a scenario file.
#pragma once

#include <memory>
#include <string>

namespace qd::usb {
class Backend;
}

namespace qd::host {

struct UsbChoice {
    bool simulate = false;     // --simulate
    std::string scenario;      // --simulate=FILE
    std::string scenarioText;  // the file, once read
};

// Reads the scenario file, once, so that a bad one is refused before anything
// runs (its faults are planned only when the backend is made). An exit status:
// 0, or kExitBadInput with the line said.
int readScenario(UsbChoice *choice);

// The backend of the choice (a scenario read before); null, with the line to
// say in *error and the exit status in *status, when it cannot be made.
std::shared_ptr<qd::usb::Backend> makeBackend(const UsbChoice &choice, int *status, std::string *error);

}  // namespace qd::host
