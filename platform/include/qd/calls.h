// A record of the platform calls a process makes, and planned faults: the
// Nth call of an operation fails with a chosen status. Foundation and USB
// services both consult it, so a test can sweep every call of a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::calls {

// Counts one call of op (its platform name, e.g. "USBDeviceOpen") and says
// whether a planned fault makes this call fail, with which status.
std::optional<std::uint32_t> enter(const char *op);

// Plan: the nth call (1-based, counted from the last reset) of op fails with status.
void planFault(const std::string &op, int nth, std::uint32_t status);
// Forget planned faults and counts; start a new call log.
void reset();
// Every call counted since the last reset, in order.
std::vector<std::string> log();
// Whether the recording is on (off by default, so the product pays nothing).
void setRecording(bool on);

}  // namespace qd::calls
