#include "platform/env.h"

#include <cstdlib>

#include "platform/text.h"

namespace kiv {

std::optional<std::string> env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

void set_env_var(const std::string& name, const std::optional<std::string>& value) {
    // Failure here means an invalid name or no memory; the variable then keeps its old value, which
    // the caller observes on its next read.
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace kiv
