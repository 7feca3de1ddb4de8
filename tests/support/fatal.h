#pragma once

#include <string>

#include "kiv/errors.h"

namespace kiv::testing {

// The message of the FatalError that `action` raises, or a note that it raised none.
template <typename Action>
std::string fatal_message(Action action) {
    try {
        action();
    } catch (const FatalError& error) {
        return error.what();
    }
    return "<no fatal error>";
}

}  // namespace kiv::testing
