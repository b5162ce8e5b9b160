// What a dial did at the USB level, read from the platform's transcript as it
// is made: the phones found, each exchange, and the outcome. Nothing here
// writes: listeners render the steps and the result (dial/terminal_report.h,
// desktop/dial_notices.h).
#pragma once

#include "qd/iousb.h"

#include <cstdint>
#include <optional>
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

// One thing worth telling of a transcript entry.
struct UsbStep {
    enum Kind {
        PhoneFound,     // entry: a device matched
        OpenFailed,     // entry: the device's open failed (status)
        ClaimFailed,    // entry: an interface's open failed (interfaceNumber, status)
        Sent,           // the command went out
        SendFailed,     // entry: its request failed
        WaitFailed,     // entry: reading the notification pipe failed
        FetchFailed,    // entry: fetching the reply failed
        Replied,        // entry: data is the reply
        SetUpAnswered,  // a set-up command's reply is not "OK" (the dial goes on)
    };
    Kind kind;
    const qd::usb::TranscriptEntry &entry;
    const std::vector<std::uint8_t> &command;  // the command of the exchange in hand
};

// How the first failed exchange failed.
struct ExchangeFailure {
    enum Stage {
        NoReady,  // the phone gave no ready notification
        Send,     // the command's request failed
        Wait,     // reading the notification pipe failed
        Fetch,    // the reply's request failed
        Answer,   // the phone answered the dial command otherwise than "OK"
    };
    Stage stage = NoReady;
    std::vector<std::uint8_t> command;
    qd::usb::Status status = 0;
    std::vector<std::uint8_t> reply;  // Answer
};

// What the dial did, once the selection has returned.
struct DialResult {
    Outcome outcome = Outcome::Failed;
    std::string dialString;
    int phones = 0;                      // matched
    int dialled = 0;                     // dial commands answered "OK"
    std::vector<std::string> dialledOn;  // the phones that dialled, each once
    int failures = 0;                    // failed exchanges (one left pending included)
    std::optional<ExchangeFailure> firstFailure;
    qd::usb::Status openFailure = 0;  // an open that failed otherwise than denied or busy
    int denied = 0, busy = 0;
    qd::usb::Status listing = 0;  // the device listing's failure
    int signal = 0;               // the signal that stopped it
    bool dialSent = false;        // the dial command went out to a phone
};

class DialReport {
public:
    // Takes one transcript entry as it is made; the steps worth telling of it
    // (none, one, or a reply and then SetUpAnswered), to be told at once.
    std::vector<UsbStep> onEntry(const qd::usb::TranscriptEntry &entry);
    // The device listing failed with status (before any device was matched).
    void listingFailed(qd::usb::Status status) { result_.listing = status; }
    // The dial was stopped by this signal.
    void interrupted(int signal) { result_.signal = signal; }

    Outcome outcome() const;
    DialResult result(const std::string &dialString) const;

private:
    void fail(ExchangeFailure::Stage stage, qd::usb::Status status, const std::vector<std::uint8_t> &reply = {});
    std::string phoneName(const qd::usb::TranscriptEntry &entry) const;

    DialResult result_;
    std::vector<std::uint8_t> command_;  // the command of the exchange in hand
    bool pending_ = false;               // sent, reply not yet fetched
};

// A command or reply as a line shows it: without the line ends around it,
// other control bytes escaped, e.g. AT1D0301234 or "NO CARRIER".
std::string commandText(const std::vector<std::uint8_t> &bytes);
std::string replyText(const std::vector<std::uint8_t> &bytes);
// Whether a reply ends in "OK" (line ends and spaces after it aside).
bool replyIsOk(const std::vector<std::uint8_t> &bytes);

}  // namespace qd::host
