// What the host tells the user about a dial, from the USB transcript: the
// phone found, each command and reply, and the outcome.
#pragma once

#include "qd/iousb.h"

#include <string>

namespace qd::host {

enum class Outcome { Dialled, Failed, NoPhone, PermissionDenied };

// A status code in words, e.g. "the device stalled the request (e0da0006)".
std::string statusText(qd::usb::Status status);

class DialReport {
public:
    explicit DialReport(bool trace) : trace_(trace) {}

    // Takes one transcript entry as it is made and reports it on standard error.
    void onEntry(const qd::usb::TranscriptEntry &entry);
    // After the selection has returned.
    Outcome outcome() const;
    // The one closing line, without "quilldial: " and line end.
    std::string closingLine(const std::string &dialString) const;

private:
    void fail(const std::string &command, const std::string &why);

    bool trace_;
    int phones_ = 0;
    int denied_ = 0;
    qd::usb::Status openFailure_ = 0;
    int dialled_ = 0;
    int failures_ = 0;
    std::string command_;  // the command of the exchange in hand, quoted
    bool pending_ = false; // sent, reply not yet fetched
    std::string firstFailure_;
};

// Writes "quilldial: " + text and a line end on standard error, after
// flushing standard output so the two streams keep their order.
void say(const std::string &text);

}  // namespace qd::host
