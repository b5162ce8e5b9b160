#include "dial/dial_report.h"

#include "phone_text.h"

#include "usb/IOUSBServices.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::host {

using qd::usb::EntryKind;
using qd::usb::TranscriptEntry;

namespace {

// When standard output and standard error reach the same file, pipe or
// terminal, a line the plug-in leaves open is ended before the next line of
// ours: standard output then goes through a stream that notes its last byte.
// When they are separate, nothing is added to either.
bool sharedOutput = false;
bool watching = false;
int lastOut = '\n';
// Without the stream (it could not be made): the plug-in leaves its line
// open after a failed control request.
bool openLine = false;

ssize_t writeOut(void *, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(STDOUT_FILENO, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    if (size > 0) lastOut = static_cast<unsigned char>(buf[size - 1]);
    return static_cast<ssize_t>(size);
}

void lineEnd()
{
    std::fflush(stdout);
    bool open = watching ? lastOut != '\n' : openLine;
    if (sharedOutput && open) std::fputc('\n', stderr);
    openLine = false;
    lastOut = '\n';
}

}  // namespace

void watchOutput()
{
    struct stat out {
    }, err{};
    sharedOutput = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
                   out.st_ino == err.st_ino;
    if (!sharedOutput || watching) return;
    cookie_io_functions_t io{nullptr, writeOut, nullptr, nullptr};
    std::FILE *stream = fopencookie(nullptr, "w", io);
    if (!stream) return;
    std::fflush(stdout);
    setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = stream;
    watching = true;
}

int outputLastByte() { return lastOut; }
void setOutputLastByte(int byte) { lastOut = byte; }

namespace {
std::string latest;
}

std::string lastSaid() { return latest; }

void say(const std::string &text, bool prefixed)
{
    if (prefixed) latest = text;
    lineEnd();
    std::fprintf(stderr, "%s%s\n", prefixed ? "quilldial: " : "", text.c_str());
    std::fflush(stderr);
}

std::string statusText(qd::usb::Status status)
{
    const char *words;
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
    case kIOReturnAborted: words = "stopped: the dial was interrupted"; break;
    default: words = "failure"; break;
    }
    char code[16];
    std::snprintf(code, sizeof code, "%08x", status);
    return std::string(words) + " (" + code + ")";
}

namespace {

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

bool isDialCommand(const std::vector<std::uint8_t> &bytes)
{
    static const char kDial[] = "AT1D";
    return bytes.size() >= 4 && std::equal(kDial, kDial + 4, bytes.begin());
}

const char *signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

std::string commandText(const std::vector<std::uint8_t> &bytes)
{
    std::string q = qd::usb::quoteBytes(trimmed(bytes));
    return q.substr(1, q.size() - 2);
}

std::string replyText(const std::vector<std::uint8_t> &bytes) { return qd::usb::quoteBytes(trimmed(bytes)); }

bool replyIsOk(const std::vector<std::uint8_t> &bytes)
{
    std::vector<std::uint8_t> t = trimmed(bytes);
    return t.size() >= 2 && t[t.size() - 2] == 'O' && t[t.size() - 1] == 'K';
}

void DialReport::fail(const std::string &text)
{
    ++failures_;
    if (firstFailure_.empty()) firstFailure_ = text;
}

std::string DialReport::phoneName(const TranscriptEntry &e) const
{
    if (!e.port.empty()) return e.port;
    char where[48];
    std::snprintf(where, sizeof where, "bus %03u, address %03u", e.bus, e.address);
    return where;
}

void DialReport::listingFailed(qd::usb::Status status) { listing_ = status; }

void DialReport::interrupted(int signal) { signal_ = signal; }

void DialReport::onEntry(const TranscriptEntry &e)
{
    if (trace_) say(qd::usb::formatEntry(e), false);
    switch (e.kind) {
    case EntryKind::DeviceMatched: {
        ++phones_;
        char where[64];
        std::snprintf(where, sizeof where, "%04x:%04x on bus %03u, address %03u", e.vendorId, e.productId, e.bus,
                      e.address);
        say(std::string("found phone ") + where + (e.port.empty() ? "" : ", port " + e.port));
        break;
    }
    case EntryKind::DeviceOpen:
    case EntryKind::InterfaceOpen:
        if (e.status == 0) break;
        if (e.status == static_cast<qd::usb::Status>(kIOReturnNotPermitted))
            ++denied_;
        else if (e.status == static_cast<qd::usb::Status>(kIOReturnExclusiveAccess))
            ++busy_;
        else
            openFailure_ = e.status;
        say(std::string(e.kind == EntryKind::DeviceOpen ? "cannot open the phone: " : "cannot claim interface ") +
            (e.kind == EntryKind::DeviceOpen ? "" : std::to_string(e.interfaceNumber) + " of the phone: ") +
            statusText(e.status));
        break;
    case EntryKind::ControlOut:
        if (pending_) fail("failed at " + command_ + ": the phone gave no ready notification");
        command_ = qd::usb::quoteBytes(e.data);
        commandBytes_ = e.data;
        pending_ = e.status == 0;
        if (e.status == 0) {
            if (isDialCommand(e.data)) ++dialSent_;
            if (!trace_) say("sent " + command_);
        } else {
            say("sending " + command_ + " failed: " + statusText(e.status));
            fail("failed at " + command_ + ": " + statusText(e.status));
            openLine = true;
        }
        break;
    case EntryKind::ReadPipe:
        if (e.status != 0 && pending_) {
            pending_ = false;
            say("waiting for the reply to " + command_ + " failed: " + statusText(e.status));
            fail("failed at " + command_ + ": waiting for its reply: " + statusText(e.status));
        }
        break;
    case EntryKind::ControlIn:
        if (!pending_) break;
        pending_ = false;
        if (e.status != 0) {
            say("fetching the reply to " + command_ + " failed: " + statusText(e.status));
            fail("failed at " + command_ + ": fetching its reply: " + statusText(e.status));
            openLine = true;
            break;
        }
        if (!trace_) say("reply " + qd::usb::quoteBytes(e.data));
        if (!isDialCommand(commandBytes_)) {
            if (!replyIsOk(e.data))
                say("warning: the phone answered " + replyText(e.data) + " to " + commandText(commandBytes_));
        } else if (replyIsOk(e.data)) {
            ++dialled_;
            const std::string on = phoneName(e);
            if (std::find(dialledOn_.begin(), dialledOn_.end(), on) == dialledOn_.end()) dialledOn_.push_back(on);
        } else {
            fail("failed: the phone answered " + replyText(e.data) + " to " + commandText(commandBytes_));
        }
        break;
    default: break;
    }
}

Outcome DialReport::outcome() const
{
    if (signal_ != 0) return Outcome::Interrupted;
    if (dialled_ > 0) return Outcome::Dialled;
    if (listing_ != 0) return Outcome::ListingFailed;
    if (failures_ > 0 || pending_) return Outcome::Failed;
    if (phones_ == 0) return Outcome::NoPhone;
    if (busy_ > 0 && openFailure_ == 0) return Outcome::Busy;
    if (denied_ > 0 && openFailure_ == 0) return Outcome::PermissionDenied;
    return Outcome::Failed;
}

std::string DialReport::closingLine(const std::string &dialString) const
{
    int failures = failures_ + (pending_ ? 1 : 0);
    std::string first = firstFailure_;
    if (first.empty() && pending_) first = "failed at " + command_ + ": the phone gave no ready notification";
    switch (outcome()) {
    case Outcome::Interrupted: {
        std::string line = std::string("interrupted by ") + signalName(signal_);
        if (dialSent_ > 0)
            return line + " after the dial command AT1D" + dialString + " had gone out: the phone may be dialling";
        return line + " before the dial command was sent: nothing was dialled";
    }
    case Outcome::Dialled: {
        std::string line = "dialled " + dialString;
        if (phones_ > 1)
            line += std::string(" on the phone") + (dialledOn_.size() > 1 ? "s" : "") + " at " + listed(dialledOn_);
        if (dialled_ > static_cast<int>(dialledOn_.size()))
            line += " (" + std::to_string(dialled_) + " times: once for each phone interface)";
        if (failures > 0) line += "; another attempt " + first;
        return line;
    }
    case Outcome::NoPhone: return "no phone attached (looked for USB " QD_PHONE_ID_TEXT ")";
    case Outcome::PermissionDenied: return "permission denied: this user may not open the phone";
    case Outcome::Busy: return "dial failed: the phone is in use by another program";
    case Outcome::ListingFailed: return "cannot list the USB devices: " + statusText(listing_);
    case Outcome::Failed: break;
    }
    if (!first.empty()) return "dial " + first;
    if (openFailure_ != 0) return "dial failed: the phone could not be opened: " + statusText(openFailure_);
    if (denied_ > 0) return "dial failed: permission denied on one phone, the others sent no command";
    if (busy_ > 0) return "dial failed: one phone is in use by another program, the others sent no command";
    return "dial failed: no command was sent (no interface of the phone passed the plug-in's set-up; see its lines)";
}

}  // namespace qd::host
