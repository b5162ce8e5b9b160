/*
 * Follows a dial through its USB transcript and tells it on standard error. onEntry() takes the
 * entries in the order they are made and pairs a command sent with the read and the fetch that
 * answer it, through command_ and pending_. The counters it leaves are what outcome() and
 * closingLine() judge, so both are meant for after the last entry. say() is the common way out for
 * report lines, and shares the open-line flag with onEntry() to keep the plug-in's output and the
 * report apart.
 */
#include "dial_report.h"

#include "phone_text.h"

#include "usb/IOUSBServices.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::host {

using qd::usb::EntryKind;
using qd::usb::TranscriptEntry;

namespace {

// The plug-in leaves its line open after a failed control request; on a
// terminal the next report line then starts on a line of its own.
bool openLine = false;

// Two terminals are the same when their device numbers match. If either stream is redirected this
// is false, and no stray line break gets into a log.
bool sameTerminal()
{
    struct stat out, err;
    return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void lineEnd()
{
    // Standard output goes first, so that the plug-in's unfinished line is on the screen before
    // the line break that ends it.
    std::fflush(stdout);
    if (openLine && sameTerminal()) std::fputc('\n', stderr);
    openLine = false;
}

}  // namespace

void say(const std::string &text)
{
    lineEnd();
    std::fprintf(stderr, "quilldial: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string statusText(qd::usb::Status status)
{
    const char *words;
    // The cast gives the status the type of the kIOReturn constants, so that codes with the top
    // bit set compare equal.
    switch (static_cast<IOReturn>(status)) {
    case kIOReturnNoDevice: words = "no such device, or it is gone"; break;
    case kIOReturnNotOpen: words = "not open"; break;
    case kIOReturnExclusiveAccess: words = "the phone is in use by another program"; break;
    case kIOReturnNotPermitted: words = "permission denied"; break;
    case kIOUSBPipeStalled: words = "the phone stalled the request"; break;
    case kIOReturnTimeout: words = "no answer within the timeout"; break;
    case kIOReturnBadArgument: words = "bad argument"; break;
    case kIOReturnNoMemory: words = "out of memory"; break;
    case kIOReturnNotResponding: words = "the phone stopped responding"; break;
    case kIOReturnOverrun: words = "the phone sent more than was asked for"; break;
    case kIOReturnUnsupported: words = "not supported"; break;
    case kIOReturnNotFound: words = "not found"; break;
    default: words = "failure"; break;
    }
    // Eight hex digits and the terminating null fit with room to spare.
    char code[16];
    std::snprintf(code, sizeof code, "%08x", status);
    return std::string(words) + " (" + code + ")";
}

void DialReport::fail(const std::string &command, const std::string &why)
{
    ++failures_;
    // Later failures are counted but not kept: the closing line quotes the first.
    if (firstFailure_.empty()) firstFailure_ = "failed at " + command + ": " + why;
}

void DialReport::onEntry(const TranscriptEntry &e)
{
    if (trace_) {
        lineEnd();
        std::fprintf(stderr, "%s\n", qd::usb::formatEntry(e).c_str());
        std::fflush(stderr);
    }
    char where[64];
    switch (e.kind) {
    case EntryKind::DeviceMatched:
        ++phones_;
        std::snprintf(where, sizeof where, "%04x:%04x on bus %03u, address %03u", e.vendorId, e.productId, e.bus,
                      e.address);
        say(std::string("found phone ") + where);
        break;
    case EntryKind::DeviceOpen:
        // Refusals are counted apart from other open failures, because outcome() reports a
        // permission problem only when no phone failed to open for another reason.
        if (e.status == static_cast<qd::usb::Status>(kIOReturnNotPermitted)) {
            ++denied_;
            say("cannot open the phone: " + statusText(e.status));
        } else if (e.status != 0) {
            openFailure_ = e.status;
            say("cannot open the phone: " + statusText(e.status));
        }
        break;
    case EntryKind::ControlOut:
        // A new command while one is still pending means the earlier reply was never fetched. This
        // must run before command_ is overwritten, or the failure would name the wrong command.
        if (pending_) fail(command_, "the phone gave no ready notification");
        command_ = qd::usb::quoteBytes(e.data);
        pending_ = e.status == 0;
        if (e.status == 0) {
            if (!trace_) say("sent " + command_);
        } else {
            say("sending " + command_ + " failed: " + statusText(e.status));
            fail(command_, statusText(e.status));
            // Set after say(), which clears the flag through lineEnd().
            openLine = true;
        }
        break;
    case EntryKind::ReadPipe:
        // A successful read leaves the exchange pending, since the reply itself comes with the
        // ControlIn entry.
        if (e.status != 0 && pending_) {
            pending_ = false;
            say("waiting for the reply to " + command_ + " failed: " + statusText(e.status));
            fail(command_, "waiting for its reply: " + statusText(e.status));
        }
        break;
    case EntryKind::ControlIn:
        if (!pending_) break;
        pending_ = false;
        if (e.status == 0) {
            if (!trace_) say("reply " + qd::usb::quoteBytes(e.data));
            // command_ is held in quotes, hence the quote in the pattern. Replies to set-up
            // commands such as ATZ are not counted.
            if (command_.rfind("\"AT1D", 0) == 0) ++dialled_;
        } else {
            say("fetching the reply to " + command_ + " failed: " + statusText(e.status));
            fail(command_, "fetching its reply: " + statusText(e.status));
            openLine = true;
        }
        break;
    default:
        break;
    }
}

Outcome DialReport::outcome() const
{
    // The order matters: one answered dial outweighs failures on other interfaces, and a failed or
    // unfinished exchange outweighs a phone that could not be opened.
    if (dialled_ > 0) return Outcome::Dialled;
    if (failures_ > 0 || pending_) return Outcome::Failed;
    if (phones_ == 0) return Outcome::NoPhone;
    if (denied_ > 0 && openFailure_ == 0) return Outcome::PermissionDenied;
    return Outcome::Failed;
}

std::string DialReport::closingLine(const std::string &dialString) const
{
    // A command still pending at the end had no later command to record its failure in onEntry(),
    // so it is added here without changing the report.
    int failures = failures_ + (pending_ ? 1 : 0);
    std::string first = firstFailure_;
    if (first.empty() && pending_) first = "failed at " + command_ + ": the phone gave no ready notification";
    switch (outcome()) {
    case Outcome::Dialled: {
        std::string line = "dialled " + dialString;
        if (dialled_ > 1) line += " (" + std::to_string(dialled_) + " times: once for each phone interface)";
        if (failures > 0) line += "; another attempt " + first;
        return line;
    }
    case Outcome::NoPhone: return "no phone attached (looked for USB " QD_PHONE_ID_TEXT ")";
    case Outcome::PermissionDenied: return "permission denied: this user may not open the phone";
    case Outcome::Failed: break;
    }
    if (!first.empty()) return "dial " + first;
    if (openFailure_ != 0) return "dial failed: the phone could not be opened: " + statusText(openFailure_);
    if (denied_ > 0) return "dial failed: permission denied on one phone, the others sent no command";
    return "dial failed: no command was sent (no interface of the phone passed the plug-in's set-up; see its lines)";
}

}  // namespace qd::host
