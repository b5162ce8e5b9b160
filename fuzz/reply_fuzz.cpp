// What the user is shown of the phone's reply bytes: the host's report of an
// exchange (the "reply" line, or with --trace the transcript line), the
// warning for a set-up command not answered "OK", the closing line of a dial
// the phone refused, and the desktop notification made from it.
//
// Input: one byte chooses --trace (bit 0) and the command answered (bits 1-3:
// one of the seven set-up commands or the dial command); the rest, up to 255
// bytes (what one length byte can ask for), is the reply.
//
// Checked, on every line and on the notification's summary and body: valid
// UTF-8, no control character (C0, DEL, C1) but the line ends between the
// body's lines, a length bounded by the reply's; the reply appears quoted
// with its printable ASCII as it is and only other bytes escaped (\n, \r, \t,
// \\, \" and \ooo), so that reading the quotes back gives the reply's bytes
// exactly (without the line ends, blanks and NULs around it where a reply is
// quoted in a sentence); a dial command is dialled exactly when the reply
// ends in "OK" (line ends, blanks and NULs after it aside), else the closing
// line and the notification say what the phone answered.
#include "desktop/dial_notices.h"
#include "dial/dial_report.h"
#include "dial/terminal_report.h"
#include "fuzz_support.h"
#include "qd/iousb.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qd::usb::EntryKind;
using qd::usb::TranscriptEntry;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kCommands = fuzzsupport::dialCommands("0301234");

// Well-formed UTF-8 with no C0 (but '\n' where allowed), DEL or C1 character.
bool shownSafely(const std::string &s, bool lineEnds)
{
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(lineEnds && c == '\n')) || c == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
        std::uint32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += n;
    }
    return true;
}

// Reads the quoted bytes that start at text[at] (the opening quote); true
// when they give exactly want, printable ASCII written as it is and only
// other bytes, '\\' and '"' escaped. *end gets the position after the
// closing quote.
bool quotes(const std::string &text, std::size_t at, const Bytes &want, std::size_t *end)
{
    if (at >= text.size() || text[at] != '"') return false;
    std::size_t i = at + 1, k = 0;
    for (;;) {
        if (i >= text.size()) return false;
        const char c = text[i];
        if (c == '"') {
            *end = i + 1;
            return k == want.size();
        }
        if (k >= want.size()) return false;
        std::uint8_t b;
        if (c != '\\') {
            b = static_cast<std::uint8_t>(c);
            ++i;
        } else {
            if (i + 1 >= text.size()) return false;
            const char e = text[i + 1];
            if (e == 'n' || e == 'r' || e == 't' || e == '\\' || e == '"') {
                b = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : static_cast<std::uint8_t>(e);
                i += 2;
            } else if (i + 3 < text.size() && e >= '0' && e <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                       text[i + 3] >= '0' && text[i + 3] <= '7') {
                b = static_cast<std::uint8_t>((e - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
                i += 4;
            } else {
                return false;
            }
            // Escaped: only what would not show as itself.
            if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') return false;
        }
        if (b != want[k++]) return false;
    }
}

// The position of the quoted bytes want in text, after prefix; npos when absent.
Bytes trimmed(const Bytes &b)
{
    auto blank = [](std::uint8_t c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t' || c == 0; };
    std::size_t from = 0, to = b.size();
    while (from < to && blank(b[from]))
        ++from;
    while (to > from && blank(b[to - 1]))
        --to;
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TranscriptEntry entry(EntryKind kind)
{
    TranscriptEntry e;
    e.kind = kind;
    e.vendorId = 0x0681;
    e.productId = 0x0022;
    e.bus = 1;
    e.address = 2;
    e.port = "1-2";
    return e;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const bool trace = data[0] & 1;
    const std::string command = kCommands[(data[0] >> 1) & 7];
    const bool dial = command.compare(0, 4, "AT1D") == 0;
    const Bytes reply(data + 1, data + 1 + std::min<std::size_t>(size - 1, 255));

    char *captured = nullptr;
    std::size_t capturedSize = 0;
    std::FILE *memory = open_memstream(&captured, &capturedSize);
    check(memory != nullptr);
    std::FILE *err = stderr;
    stderr = memory;

    qd::host::DialReport report;
    qd::host::TerminalReport terminal(trace);
    auto tell = [&](const TranscriptEntry &e) { terminal.usb(e, report.onEntry(e)); };
    tell(entry(EntryKind::DeviceMatched));
    tell(entry(EntryKind::DeviceOpen));
    TranscriptEntry out = entry(EntryKind::ControlOut);
    out.setup = {0x42, 0x12, 0, 0, static_cast<std::uint16_t>(command.size())};
    out.data.assign(command.begin(), command.end());
    tell(out);
    TranscriptEntry note = entry(EntryKind::ReadPipe);
    note.pipe = 1;
    note.endpoint = 0x81;
    note.data = {'5', static_cast<std::uint8_t>(reply.size()), 0};
    tell(note);
    TranscriptEntry in = entry(EntryKind::ControlIn);
    in.setup = {0xC2, 0x13, 0, 0, static_cast<std::uint16_t>(reply.size())};
    in.data = reply;
    tell(in);
    const qd::host::Outcome outcome = report.outcome();
    const std::string closing = qd::host::closingLine(report.result("0301234"));
    qd::host::DialRequest request;
    request.number = "030 1234";
    qd::host::DialConclusion conclusion;
    conclusion.usb = report.result("0301234");
    const qd::host::Notice notice = qd::host::outcomeNotice(request, qd::host::DialPlan{}, conclusion);

    stderr = err;
    std::fclose(memory);
    const std::string said(captured, capturedSize);
    std::free(captured);

    // Nothing shown holds a control character or broken UTF-8, and nothing is
    // longer than four characters a byte of the reply and of the command allow.
    const std::size_t bound = 4 * (reply.size() + command.size()) + 160;
    const std::vector<std::string> lines = linesOf(said);
    for (const std::string &line : lines)
        check(shownSafely(line, false) && line.size() <= bound);
    check(shownSafely(closing, false) && closing.size() <= bound);
    check(shownSafely(notice.summary, false) && notice.summary.size() <= bound);
    check(shownSafely(notice.body, true) && notice.body.size() <= bound);

    // The reply itself, byte for byte.
    bool shown = false;
    for (const std::string &line : lines) {
        std::size_t end = 0;
        if (trace) {
            char head[64];
            std::snprintf(head, sizeof head, "control-in c2 13 0000 0000 %04zx ", reply.size());
            if (line.rfind(head, 0) == 0 && quotes(line, std::strlen(head), reply, &end))
                shown = line.substr(end) == " -> 00000000";
        } else if (line.rfind("quilldial: reply ", 0) == 0) {
            shown = quotes(line, 17, reply, &end) && end == line.size();
        }
        if (shown) break;
    }
    check(shown);

    const Bytes t = trimmed(reply);
    const bool ok = t.size() >= 2 && t[t.size() - 2] == 'O' && t[t.size() - 1] == 'K';
    const std::string shownCommand = command.substr(0, command.size() - 1);
    if (!dial) {
        const std::string head = "quilldial: warning: the phone answered ";
        bool warned = false;
        for (const std::string &line : lines) {
            std::size_t end = 0;
            if (line.rfind(head, 0) == 0 && quotes(line, head.size(), t, &end) &&
                line.substr(end) == " to " + shownCommand)
                warned = true;
        }
        check(warned == !ok);
        return 0;
    }
    if (ok) {
        check(outcome == qd::host::Outcome::Dialled);
        check(closing == "dialled 0301234");
        return 0;
    }
    check(outcome == qd::host::Outcome::Failed);
    std::size_t end = 0;
    const std::string head = "dial failed: the phone answered ";
    check(closing.rfind(head, 0) == 0 && quotes(closing, head.size(), t, &end) &&
          closing.substr(end) == " to " + shownCommand);
    // The notification gives the answer's words: a reply of printable ASCII
    // words, spaces and line ends between them, exactly, its words joined by one space.
    std::string words;
    bool plain = true, gap = false;
    for (std::uint8_t b : t) {
        if (b == ' ' || b == '\n' || b == '\r' || b == '\t') {
            gap = true;
        } else if (b > 0x20 && b < 0x7f) {
            if (gap && !words.empty()) words += ' ';
            words += static_cast<char>(b);
            gap = false;
        } else {
            plain = false;
        }
    }
    if (plain && !words.empty() && words.size() <= 60)
        check(notice.body.find("The phone refused the number; it answered \"" + words + "\".") != std::string::npos);
    else
        check(notice.body.find("The phone refused the number") != std::string::npos);
    return 0;
}
