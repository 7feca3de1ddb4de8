/*
 * Reads and writes environment variables as raw bytes, keeping an unset variable apart from an
 * empty one.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace kiv::testing {

NativeEnvValue native_env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, because a later setenv may invalidate getenv's pointer.
    return std::string(value);
}

void set_native_env_var(const std::string& name, const NativeEnvValue& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace kiv::testing
