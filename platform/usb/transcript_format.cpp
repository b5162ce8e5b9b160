// One transcript entry as one line of text.
#include "qd/iousb.h"

#include <cstdio>

namespace qd::usb {

// Renders a transcript entry as a single line: formatEntry writes a head that depends on the kind,
// adds the data of control transfers and pipe reads through quoteBytes, and ends with the status.
// quoteBytes escapes line breaks and bytes outside printable ASCII, so data can't split a line.
std::string quoteBytes(const std::vector<std::uint8_t> &bytes)
{
    std::string out = "\"";
    for (std::uint8_t b : bytes) {
        switch (b) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (b >= 0x20 && b < 0x7F) {
                out += static_cast<char>(b);
            } else {
                char oct[8];
                // Three digits in every case, so a digit that follows can't be taken for part of
                // the escape: byte 1 and then '2' gives \0012.
                std::snprintf(oct, sizeof oct, "\\%03o", b);
                out += oct;
            }
        }
    }
    return out + "\"";
}

std::string formatEntry(const TranscriptEntry &e)
{
    char head[96];
    char dev[16];
    // Padded with zeros to three digits: bus 1, address 5 gives "001:005".
    std::snprintf(dev, sizeof dev, "%03u:%03u", e.bus, e.address);
    switch (e.kind) {
    case EntryKind::DeviceMatched:
        std::snprintf(head, sizeof head, "device-matched %04x:%04x bus %03u address %03u", e.vendorId, e.productId,
                      e.bus, e.address);
        // Returns early, so these lines carry neither a status nor the planned mark.
        return head;
    case EntryKind::DeviceOpen: std::snprintf(head, sizeof head, "device-open %s", dev); break;
    case EntryKind::DeviceClose: std::snprintf(head, sizeof head, "device-close %s", dev); break;
    case EntryKind::SetConfiguration:
        std::snprintf(head, sizeof head, "set-configuration %s %u", dev, e.value);
        break;
    case EntryKind::InterfaceOpen:
        std::snprintf(head, sizeof head, "interface-open %s %u", dev, e.interfaceNumber);
        break;
    case EntryKind::InterfaceClose:
        std::snprintf(head, sizeof head, "interface-close %s %u", dev, e.interfaceNumber);
        break;
    case EntryKind::AltSetting:
        std::snprintf(head, sizeof head, "alt-setting %s %u %u", dev, e.interfaceNumber, e.value);
        break;
    case EntryKind::ControlOut:
    case EntryKind::ControlIn:
        std::snprintf(head, sizeof head, "%s %02x %02x %04x %04x %04x",
                      e.kind == EntryKind::ControlOut ? "control-out" : "control-in", e.setup.bmRequestType,
                      e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength);
        break;
    case EntryKind::ReadPipe: std::snprintf(head, sizeof head, "read-pipe %u", e.pipe); break;
    }
    std::string line = head;
    // Entries without data still get an empty pair of quotes here, which keeps the fields of these
    // kinds in place.
    if (e.kind == EntryKind::ControlOut || e.kind == EntryKind::ControlIn || e.kind == EntryKind::ReadPipe)
        line += " " + quoteBytes(e.data);
    char tail[32];
    // Eight hex digits, so a status of 0 reads " -> 00000000".
    std::snprintf(tail, sizeof tail, " -> %08x", e.status);
    line += tail;
    if (e.planned) line += " (planned)";
    return line;
}

}  // namespace qd::usb
