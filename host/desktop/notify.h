// Desktop notifications: one notification per dial, shown when it starts and
// replaced by its outcome, over org.freedesktop.Notifications on the session
// bus; the first replaces the last one of the previous dial (last_notice.h).
// Every wait on the bus is bounded, and ends at once on an interrupt. When
// there is no bus or no service, or the service fails a call, the notifier
// falls silent and the outcome is on standard error only. A call the
// service does not answer in time does not silence it: later notices are
// still sent, without waiting for that slow service again.
#pragma once

#include "desktop/last_notice.h"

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
    // What first kept a notice from being shown: no bus or service (then
    // nothing more is shown), or a call not answered in time (later notices
    // are still sent). Empty while every notice has gone out.
    virtual std::string problem() const = 0;
};

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists; empty when there is none. No bus is
// ever started for it.
std::string sessionBusAddress();

// A notifier on the bus at address (empty: no bus, a silent notifier).
// timeoutMs bounds each step: connecting, and each call. lastNotice: the
// file of the last notification's id (empty: none is kept).
std::unique_ptr<Notifier> makeDesktopNotifier(const std::string &address, unsigned timeoutMs = 1000,
                                              const std::string &lastNotice = lastNoticePath());

}  // namespace qd::host
