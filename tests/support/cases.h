// Tables of cases for parameterised tests. Every case type has a `name`: it
// names the test (INSTANTIATE_TEST_SUITE_P(..., quarntest::CaseName())) and
// is what GoogleTest prints for the parameter (QUARN_CASE_PRINTS_ITS_NAME
// beside the type). A test gives the case as its context once, with
// SCOPED_TRACE(c.name).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace quarntest {

// A name written in words ("clear to set, caller here") becomes one that
// GoogleTest takes (clear_to_set_caller_here).
struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        std::string name;
        for (const char* at = info.param.name; *at != '\0'; ++at) {
            const bool word = std::isalnum(static_cast<unsigned char>(*at)) != 0;
            if (word)
                name += *at;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        return name;
    }
};

}  // namespace quarntest

// GoogleTest looks for PrintTo in the case type's own namespace, so this
// defines it there.
#define QUARN_CASE_PRINTS_ITS_NAME(Case)                           \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) \
    {                                                              \
        *os << c.name;                                             \
    }
