/*
 * Turns the platform's USB transcript into steps to tell at once and a running tally, from which a
 * single outcome is drawn. onEntry() takes the entries in the order they were made, because
 * command_ and pending_ carry the exchange in hand from one call to the next: a ControlOut begins
 * it, and a ControlIn or a failed ReadPipe ends it. result() and outcome() only read that state,
 * counting an exchange still pending as failed. The text helpers put statuses, commands and
 * replies into printable form.
 */
#include "dial/dial_report.h"

#include "common/i18n.h"

#include "atdial/protocol.h"
#include "qd/io_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qd::host {

using qd::usb::EntryKind;
using qd::usb::TranscriptEntry;

// Zero and a status missing from the table both read as "failure", so 0 gives "failure
// (00000000)".
std::string statusText(qd::usb::Status status)
{
    const qd::usb::StatusInfo *known = qd::usb::findStatus(status);
    char code[16];
    std::snprintf(code, sizeof code, "%08x", status);
    // A known status's words come from the platform's table (qd/io_status.h), in a catalog's
    // language when it has them.
    // TRANSLATORS: a USB status no word is known for.
    const char *words = known && status != 0 ? _(known->words.data()) : _("failure");
    return std::string(words) + " (" + code + ")";
}

namespace {

// Strips both ends and keeps inner bytes: "\r\nOK\r\n" gives from = 2 and to = 4, hence "OK".
// Input that is all space gives an empty vector, as the second loop stops at from.
std::vector<std::uint8_t> trimmed(const std::vector<std::uint8_t> &bytes)
{
    auto space = [](std::uint8_t b) { return b == '\n' || b == '\r' || b == ' ' || b == '\t' || b == 0; };
    size_t from = 0, to = bytes.size();
    while (from < to && space(bytes[from]))
        ++from;
    while (to > from && space(bytes[to - 1]))
        --to;
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

bool isDialCommand(const std::vector<std::uint8_t> &bytes) { return isDialCommandText(bytes.data(), bytes.size()); }

}  // namespace

std::string commandText(const std::vector<std::uint8_t> &bytes)
{
    std::string q = qd::usb::quoteBytes(trimmed(bytes));
    // Drops the quotes at either end, which replyText() keeps.
    return q.substr(1, q.size() - 2);
}

std::string replyText(const std::vector<std::uint8_t> &bytes) { return qd::usb::quoteBytes(trimmed(bytes)); }

bool replyIsOk(const std::vector<std::uint8_t> &bytes) { return replyIsOkText(bytes.data(), bytes.size()); }

void DialReport::fail(ExchangeFailure::Stage stage, qd::usb::Status status, const std::vector<std::uint8_t> &reply)
{
    ++result_.failures;
    // Later failures only raise the count; the first keeps its own copy of the command, since
    // command_ is overwritten by the next exchange.
    if (!result_.firstFailure) result_.firstFailure = ExchangeFailure{stage, command_, status, reply};
}

std::string DialReport::phoneName(const TranscriptEntry &e) const
{
    if (!e.port.empty()) return e.port;
    // TRANSLATORS: a phone by where it is on USB, when its port is not known; in the list of the phones that dialled.
    return format(_("bus %03u, address %03u"), static_cast<unsigned>(e.bus), static_cast<unsigned>(e.address));
}

// One case for each kind of request the transcript holds, kept together: the
// exchange in hand runs through them.
std::vector<UsbStep> DialReport::onEntry(const TranscriptEntry &e)
{
    std::vector<UsbStep> steps;
    // A step refers to the entry and to command_ without copying them, so it must be used before
    // the next call.
    auto step = [&](UsbStep::Kind kind) { steps.push_back(UsbStep{kind, e, command_}); };
    switch (e.kind) {
    case EntryKind::DeviceMatched:
        ++result_.phones;
        step(UsbStep::PhoneFound);
        break;
    case EntryKind::DeviceOpen:
    case EntryKind::InterfaceOpen:
        if (e.status == 0) break;
        if (e.status == static_cast<qd::usb::Status>(kIOReturnNotPermitted))
            ++result_.denied;
        else if (e.status == static_cast<qd::usb::Status>(kIOReturnExclusiveAccess))
            ++result_.busy;
        else
            result_.openFailure = e.status;
        step(e.kind == EntryKind::DeviceOpen ? UsbStep::OpenFailed : UsbStep::ClaimFailed);
        break;
    case EntryKind::ControlOut:
        // The earlier command never had its reply fetched. This comes before command_ is replaced,
        // so that the failure names the old command.
        if (pending_) fail(ExchangeFailure::NoReady, 0);
        command_ = e.data;
        // A failed send leaves nothing pending, or result() would count it a second time.
        pending_ = e.status == 0;
        if (e.status == 0) {
            if (isDialCommand(e.data)) result_.dialSent = true;
            step(UsbStep::Sent);
        } else {
            fail(ExchangeFailure::Send, e.status);
            step(UsbStep::SendFailed);
        }
        break;
    case EntryKind::ReadPipe:
        // A read that succeeds leaves the exchange pending, as its reply is still to be fetched.
        if (e.status != 0 && pending_) {
            pending_ = false;
            fail(ExchangeFailure::Wait, e.status);
            step(UsbStep::WaitFailed);
        }
        break;
    case EntryKind::ControlIn:
        if (!pending_) break;
        pending_ = false;
        if (e.status != 0) {
            fail(ExchangeFailure::Fetch, e.status);
            step(UsbStep::FetchFailed);
            break;
        }
        step(UsbStep::Replied);
        // A set-up reply other than "OK" is told but not counted as a failure.
        if (!isDialCommand(command_)) {
            if (!replyIsOk(e.data)) step(UsbStep::SetUpAnswered);
        } else if (replyIsOk(e.data)) {
            ++result_.dialled;
            const std::string on = phoneName(e);
            if (std::find(result_.dialledOn.begin(), result_.dialledOn.end(), on) == result_.dialledOn.end())
                result_.dialledOn.push_back(on);
        } else {
            // The status is 0 because the request itself succeeded; the reply says what went
            // wrong.
            fail(ExchangeFailure::Answer, 0, e.data);
        }
        break;
    default: break;
    }
    return steps;
}

// The order decides mixed results: a signal outranks even an answered dial, and one phone that
// dialled outweighs another's failure. One busy and one denied phone give Busy.
Outcome DialReport::outcome() const
{
    const DialResult &r = result_;
    if (r.signal != 0) return Outcome::Interrupted;
    if (r.dialled > 0) return Outcome::Dialled;
    if (r.listing != 0) return Outcome::ListingFailed;
    if (r.failures > 0 || pending_) return Outcome::Failed;
    if (r.phones == 0) return Outcome::NoPhone;
    if (r.busy > 0 && r.openFailure == 0) return Outcome::Busy;
    if (r.denied > 0 && r.openFailure == 0) return Outcome::PermissionDenied;
    return Outcome::Failed;
}

DialResult DialReport::result(const std::string &dialString) const
{
    // Works on a copy, so asking twice does not count the pending exchange twice.
    DialResult r = result_;
    r.outcome = outcome();
    r.dialString = dialString;
    // An exchange still waiting for its reply failed for want of the ready notification.
    if (pending_) {
        ++r.failures;
        if (!r.firstFailure) r.firstFailure = ExchangeFailure{ExchangeFailure::NoReady, command_, 0, {}};
    }
    return r;
}

}  // namespace qd::host
