// What the desktop notification of a dial says at each step and outcome.
#pragma once

#include "desktop/notify.h"
#include "dial/dial_report.h"
#include "dial/dial_request.h"

#include <string>

namespace qd::host {

// While another dial holds the lock.
Notice waitingNotice(const DialRequest &request, int waitSeconds);
// When the dial starts; extra: a further line (e.g. that the default rules are used).
Notice startingNotice(const DialRequest &request, const std::string &dialString, const std::string &extra);
// The outcome of the dial, from its closing line.
Notice outcomeNotice(Outcome outcome, const DialRequest &request, const std::string &closingLine,
                     const std::string &extra);
// A number the plug-in does not dial.
Notice refusedNotice(const DialRequest &request, const std::string &why);
// The lock was not had in time.
Notice lockTimeoutNotice(const DialRequest &request, int waitSeconds);
// Anything else that ended the run before a dial: the line that says why.
Notice errorNotice(const std::string &why);

}  // namespace qd::host
