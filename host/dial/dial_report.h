// What the host tells the user about a dial, from the USB transcript: the
// phone found, each command and reply, and the outcome.
#pragma once

#include "qd/iousb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qd::host {

enum class Outcome {
    Dialled,  // the phone answered the dial command "OK"
    Failed,   // at a command, or the phone answered it otherwise
    NoPhone,
    PermissionDenied,
    Busy,           // the phone is held by another program
    ListingFailed,  // the USB devices could not be listed
    Interrupted,    // by a signal
};

// A status code in words, e.g. "the device stalled the request (e0da0006)".
std::string statusText(qd::usb::Status status);

class DialReport {
public:
    explicit DialReport(bool trace) : trace_(trace) {}

    // Takes one transcript entry as it is made and reports it on standard error.
    void onEntry(const qd::usb::TranscriptEntry &entry);
    // The device listing failed with status (before any device was matched).
    void listingFailed(qd::usb::Status status);
    // The dial was stopped by this signal.
    void interrupted(int signal);

    // After the selection has returned.
    Outcome outcome() const;
    // The one closing line, without "quilldial: " and line end.
    std::string closingLine(const std::string &dialString) const;
    // Whether the dial command went out to a phone.
    bool dialCommandSent() const { return dialSent_ > 0; }

private:
    void fail(const std::string &text);
    std::string phoneName(const qd::usb::TranscriptEntry &entry) const;

    bool trace_;
    int phones_ = 0;
    int denied_ = 0;
    int busy_ = 0;
    qd::usb::Status openFailure_ = 0;
    qd::usb::Status listing_ = 0;
    int signal_ = 0;
    int dialled_ = 0;
    int dialSent_ = 0;
    int failures_ = 0;
    std::string phone_;    // the phone in hand
    std::string command_;  // the command of the exchange in hand, quoted
    std::vector<std::uint8_t> commandBytes_;
    bool pending_ = false;  // sent, reply not yet fetched
    std::string firstFailure_;
    std::vector<std::string> dialledOn_;  // the phones that dialled
};

// A command or reply as a line shows it: without the line ends around it,
// other control bytes escaped, e.g. AT1D0301234 or "NO CARRIER".
std::string commandText(const std::vector<std::uint8_t> &bytes);
std::string replyText(const std::vector<std::uint8_t> &bytes);
// Whether a reply ends in "OK" (line ends and spaces after it aside).
bool replyIsOk(const std::vector<std::uint8_t> &bytes);

// Writes "quilldial: " + text (text alone when not prefixed) and a line end on standard error, after
// flushing standard output so the two streams keep their order. When both
// reach the same file, a line left open on standard output is ended first.
void say(const std::string &text, bool prefixed = true);
// The text of the latest say().
std::string lastSaid();
// Looks whether standard output and standard error reach the same file, and
// if so watches what standard output ends with. Called once, at start.
void watchOutput();
// The last byte written to standard output while watched ('\n' at start);
// kept around a capture of standard output.
int outputLastByte();
void setOutputLastByte(int byte);

}  // namespace qd::host
