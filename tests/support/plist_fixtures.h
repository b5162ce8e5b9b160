// Property lists made by the tests that need them: nested deeper than any
// reader allows, sharing their objects until they expand past any size, or
// holding a NUL in a string whose length is written in an unusual width.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qdtest {

// A binary property list written object by object: references `refWidth`
// bytes wide, offsets `offsetWidth` bytes wide; object 0 is the root.
class BinaryPlist {
public:
    explicit BinaryPlist(unsigned refWidth = 1, unsigned offsetWidth = 1) : ref_(refWidth), offset_(offsetWidth) {}
    // Appends an object; returns its index.
    std::size_t add(std::string bytes);
    // A reference to object `index` in this list's width.
    std::string ref(std::size_t index) const;
    // An array, a dict (keys then values, as the format stores them).
    std::string array(const std::vector<std::size_t> &items) const;
    std::string dict(const std::vector<std::size_t> &keys, const std::vector<std::size_t> &values) const;
    static std::string ascii(const std::string &text);
    // A UTF-16 string of `units` (big-endian); its length is written as an
    // integer of `lengthWidth` bytes (1 to 32768, a power of two), or in the
    // marker when lengthWidth is 0 and there are fewer than 15 units.
    static std::string utf16(const std::u16string &units, std::size_t lengthWidth = 0);
    std::string bytes() const;

private:
    static std::string sized(unsigned marker, std::size_t count, std::size_t lengthWidth = 0);
    // v in `width` bytes; of a wider integer, in its last eight.
    static std::string bigEndian(unsigned long long v, std::size_t width);
    unsigned ref_, offset_;
    std::vector<std::string> objects_;
};

// An Info.plist of the plug-in's identifier whose "CountryISOCodes" is
// `levels` arrays, each inside the one before, in XML.
std::string deepXmlInfo(int levels);
// A binary list of `levels` arrays, each inside the one before.
std::string deepBinaryList(int levels);
// A binary list of `levels` arrays, each holding the next one twice: libplist
// would build 2^(levels + 1) - 1 objects from its levels + 1.
std::string doublingBinaryList(int levels);
// A binary list whose root array holds an array that holds the root.
std::string loopingBinaryList();

}  // namespace qdtest
