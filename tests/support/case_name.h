#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kiv::testing {

// Names each instance of a parameterized test after its table row's `name` field.
struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return std::string(row.param.name);
    }
};

}  // namespace kiv::testing
