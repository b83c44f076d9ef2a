// Tables of cases for parameterised tests. Every case type has a `name`: it
// names the test (INSTANTIATE_TEST_SUITE_P(..., quarntest::CaseName())) and
// is what GoogleTest prints for the parameter (QUARN_CASE_PRINTS_ITS_NAME
// beside the type). A test gives the case as its context once, with
// SCOPED_TRACE(c.name).
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quarntest {

struct CaseName {
    template <typename Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};

}  // namespace quarntest

// GoogleTest looks for PrintTo in the case type's own namespace, so this
// defines it there.
#define QUARN_CASE_PRINTS_ITS_NAME(Case)                  \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) \
    {                                                     \
        *os << c.name;                                    \
    }
