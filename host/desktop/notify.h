// Desktop notifications: one notification per dial, shown when it starts and
// replaced by its outcome, over org.freedesktop.Notifications on the session
// bus. Every call on the bus is bounded; when there is no bus or no service,
// or a call fails or takes too long, the notifier falls silent and the
// outcome is on standard error only.
#pragma once

#include <memory>
#include <string>

namespace qd::host {

enum class Urgency : unsigned char {
    Low = 0,
    Normal = 1,
    Critical = 2
};

struct Notice {
    std::string summary;
    std::string body;  // plain text; escaped for a service that reads markup
    Urgency urgency = Urgency::Normal;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows notice in place of the one this notifier showed before, if any.
    virtual void show(const Notice &notice) = 0;
    // Why nothing is shown (empty while notifications go out).
    virtual std::string silentBecause() const = 0;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists; empty when there is none. No bus is
// ever started for it.
std::string sessionBusAddress();

// A notifier on the bus at address (empty: no bus, a silent notifier).
// timeoutMs bounds each step: connecting, and each call.
std::unique_ptr<Notifier> makeDesktopNotifier(const std::string &address, unsigned timeoutMs = 1000);

}  // namespace qd::host
