#include "dial/backend.h"

#include "common/exit_status.h"
#include "common/i18n.h"
#include "common/output.h"

#include "qd/libusb_backend.h"
#include "qd/sim.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qd::host {
namespace {

// The largest scenario file read.
const std::size_t kScenarioLimit = 1 << 20;

}  // namespace

int readScenario(UsbChoice *c)
{
    if (c->scenario.empty() || !c->scenarioText.empty()) return kExitDialled;
    std::ifstream in(c->scenario, std::ios::binary);
    if (!in) {
        // TRANSLATORS: %1$s is a file, %2$s why it cannot be read.
        say(format(_("%s: cannot read: %s"), c->scenario.c_str(), std::strerror(errno)));
        return kExitBadInput;
    }
    std::string text(kScenarioLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kScenarioLimit) {
        // TRANSLATORS: %1$s is a scenario file, %2$zu the largest size read, in MiB.
        say(format(_("%s: too large for a scenario (over %zu MiB)"), c->scenario.c_str(), kScenarioLimit >> 20));
        return kExitBadInput;
    }
    std::string error;
    if (!qd::usb::parseScenario(text, &error)) {
        say(c->scenario + ": " + error);
        return kExitBadInput;
    }
    c->scenarioText = std::move(text);
    return kExitDialled;
}

std::shared_ptr<qd::usb::Backend> makeBackend(const UsbChoice &c, int *status, std::string *error)
{
    std::shared_ptr<qd::usb::Backend> backend;
    std::string why;
    if (c.simulate && c.scenario.empty()) return qd::usb::makeDefaultPhoneBackend();
    if (c.simulate) {
        backend = qd::usb::loadScenarioFromString(c.scenarioText, &why);
        *status = kExitBadInput;
        *error = c.scenario + ": " + why;
    } else {
        backend = qd::usb::makeLibusbBackend(&why);
        *status = kExitSystem;
        // TRANSLATORS: %s is why, as the USB library says it.
        *error = format(_("cannot use USB: %s"), why.c_str());
    }
    if (backend) {
        *status = kExitDialled;
        error->clear();
    }
    return backend;
}

}  // namespace qd::host
