// Text for a parser under test in a heap block of exactly its size, with no
// NUL or anything else after it, so that a read one byte past the end is a
// heap overflow that AddressSanitizer reports (a string literal or a
// std::string has its terminator there, which hides such a read).
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace qdtest {

class ExactText {
public:
    explicit ExactText(std::string_view text) : bytes_(new char[text.size()]), size_(text.size())
    {
        if (size_) std::memcpy(bytes_.get(), text.data(), size_);
    }
    operator std::string_view() const { return {bytes_.get(), size_}; }
    std::string_view view() const { return *this; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// exact("...") lives until the end of the full expression that uses it.
inline ExactText exact(std::string_view text) { return ExactText(text); }

}  // namespace qdtest
