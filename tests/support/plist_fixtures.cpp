/*
 * Writes binary property lists byte by byte, plus one XML list, to test deep nesting and shared or
 * looping references. Encoders such as array() and ascii() return an object's bytes, add() stores
 * them and yields their index, and bytes() lays out header, objects, offset table and trailer.
 * References are plain indexes, so an object may name one that is added later.
 */
#include "plist_fixtures.h"

namespace qdtest {

std::string BinaryPlist::bigEndian(unsigned long long v, std::size_t width)
{
    // Bytes above the last eight are set: a reader must skip them as libplist does.
    std::string out(width, width > 8 ? static_cast<char>(0xA5) : '\0');
    // The lowest byte goes last: 300 in width 2 gives 01 2C.
    for (std::size_t i = 0; i < width && i < 8; ++i)
        out[width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string BinaryPlist::sized(unsigned marker, std::size_t count, std::size_t lengthWidth)
{
    // The marker's low four bits hold counts up to 14, so 3 items under 0xA0 give A3; 15 there
    // announces a separate length.
    if (lengthWidth == 0 && count < 15) return std::string(1, static_cast<char>(marker | count));
    if (lengthWidth == 0) lengthWidth = 8;
    // The length's own marker holds the exponent of its width, so lengthWidth must be a power of
    // two: 8 gives 0x13, 2 gives 0x11.
    unsigned power = 0;
    while ((std::size_t{1} << power) < lengthWidth)
        ++power;
    return std::string(1, static_cast<char>(marker | 0x0F)) + static_cast<char>(0x10 | power) +
           bigEndian(count, lengthWidth);
}

std::size_t BinaryPlist::add(std::string bytes)
{
    objects_.push_back(std::move(bytes));
    return objects_.size() - 1;
}

std::string BinaryPlist::ref(std::size_t index) const { return bigEndian(index, ref_); }

std::string BinaryPlist::array(const std::vector<std::size_t> &items) const
{
    std::string out = sized(0xA0, items.size());
    for (std::size_t i : items)
        out += ref(i);
    return out;
}

std::string BinaryPlist::dict(const std::vector<std::size_t> &keys, const std::vector<std::size_t> &values) const
{
    // The count comes from keys alone, so values must have the same length.
    std::string out = sized(0xD0, keys.size());
    for (std::size_t k : keys)
        out += ref(k);
    for (std::size_t v : values)
        out += ref(v);
    return out;
}

std::string BinaryPlist::ascii(const std::string &text) { return sized(0x50, text.size()) + text; }

std::string BinaryPlist::utf16(const std::u16string &units, std::size_t lengthWidth)
{
    // The length counts 16-bit units, not bytes.
    std::string out = sized(0x60, units.size(), lengthWidth);
    for (char16_t u : units) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

std::string BinaryPlist::bytes() const
{
    std::string out = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string &o : objects_) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::size_t table = out.size();
    for (std::size_t at : offsets)
        out += bigEndian(at, offset_);
    // The trailer takes 32 bytes; the zero after the object count makes object 0 the root, so the
    // root must be added first.
    out += std::string(6, '\0');
    out += static_cast<char>(offset_);
    out += static_cast<char>(ref_);
    out += bigEndian(objects_.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
    return out;
}

std::string deepXmlInfo(int levels)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                      "<key>CFBundleIdentifier</key><string>org.quilldial.Quilldial</string>\n"
                      "<key>CountryISOCodes</key>";
    out.reserve(out.size() + 15 * static_cast<std::size_t>(levels) + 32);
    for (int i = 0; i < levels; ++i)
        out += "<array>";
    for (int i = 0; i < levels; ++i)
        out += "</array>";
    return out + "\n</dict>\n</plist>\n";
}

std::string deepBinaryList(int levels)
{
    BinaryPlist list(4, 4);
    // Object i holds object i + 1: for three levels, 0 holds 1, 1 holds 2, and 2 is the empty
    // array added last.
    for (int i = 0; i + 1 < levels; ++i)
        list.add(list.array({static_cast<std::size_t>(i) + 1}));
    list.add(list.array({}));
    return list.bytes();
}

std::string doublingBinaryList(int levels)
{
    // Ten levels store 11 objects, yet following every reference reaches the string 1024 times.
    BinaryPlist list(1, 2);
    for (int i = 0; i < levels; ++i)
        list.add(list.array({static_cast<std::size_t>(i) + 1, static_cast<std::size_t>(i) + 1}));
    list.add(BinaryPlist::ascii("x"));
    return list.bytes();
}

std::string loopingBinaryList()
{
    // Object 0 holds 1 and object 1 holds 0, so following the references never ends.
    BinaryPlist list;
    list.add(list.array({1}));
    list.add(list.array({0}));
    return list.bytes();
}

}  // namespace qdtest
