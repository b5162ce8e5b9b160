// Names for the cases of a parameterised test (INSTANTIATE_TEST_SUITE_P's
// last argument): the case's number and the letters and digits of a text it
// holds, so that a test's name says which case it runs and is the same in
// every build (without one, the name shows the case's bytes, pointers and all).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qdtest {

inline std::string caseName(std::size_t index, std::string_view text)
{
    std::string name = std::to_string(index);
    bool gap = true;
    for (char c : text) {
        if (name.size() >= 48) break;
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            gap = true;
            continue;
        }
        if (gap) name += '_';
        name += c;
        gap = false;
    }
    return name;
}

// The generator that names each case by one of its fields.
template <typename Case, typename Field>
auto caseNames(Field Case::*field)
{
    return [field](const testing::TestParamInfo<Case> &info) {
        return caseName(info.index, std::string_view(info.param.*field));
    };
}

}  // namespace qdtest
