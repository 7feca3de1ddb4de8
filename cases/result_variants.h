#pragma once

// The verification cases: a fixed table of named cases, run by GoogleTest from the program's entry.

#include <span>

namespace kiv::cases {

struct Case {
    const char* name;
    void (*run)();
};

// Every case, in the order the runner lists and runs them.
std::span<const Case> result_variants();

}  // namespace kiv::cases
