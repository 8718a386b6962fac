#pragma once

// Names for the cases of parameterised tests, so that a failure names its case.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace pindrel::test {

// `text` as a test name: letters and digits are kept, every other run of characters becomes one "_"
// (none at either end).
inline std::string caseName(std::string_view text)
{
    std::string name;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !name.empty())
                name.push_back('_');
            name.push_back(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return name.empty() ? std::string("empty") : name;
}

// The name generator of a table whose cases carry a `name`.
struct CaseNameOf {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return caseName(info.param.name);
    }
};

} // namespace pindrel::test
