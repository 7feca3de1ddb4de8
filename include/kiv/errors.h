#pragma once

#include <stdexcept>

namespace kiv {

// A fatal error ends the current case or command at once; its message says what failed. Nothing in
// the library catches it.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kiv
