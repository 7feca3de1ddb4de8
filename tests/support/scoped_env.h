#pragma once

// Environment variables set for the lifetime of an object and restored afterwards exactly as they
// were, whatever their value, on every way out of a test (a failed ASSERT included).

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace kiv::testing {

// A variable's value as the platform keeps it: bytes on POSIX, UTF-16 on Windows; absent when
// unset. Unlike UTF-8 text it can hold a value that is not valid Unicode.
#ifdef _WIN32
using NativeEnvValue = std::optional<std::wstring>;
#else
using NativeEnvValue = std::optional<std::string>;
#endif
NativeEnvValue native_env_var(const std::string& name);
void set_native_env_var(const std::string& name, const NativeEnvValue& value);

// Sets variables to UTF-8 values (absent unsets) through the library's own call.
class ScopedEnv {
public:
    using Setting = std::pair<std::string, std::optional<std::string>>;

    ScopedEnv(std::initializer_list<Setting> settings) {
        for (const auto& [name, value] : settings) {
            save(name);
            set_env_var(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_native_env_var(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

protected:
    ScopedEnv() = default;
    void save(const std::string& name) { saved_.emplace_back(name, native_env_var(name)); }

private:
    std::vector<std::pair<std::string, NativeEnvValue>> saved_;
};

// Sets variables to values as the platform keeps them, such as text that is not valid Unicode.
class ScopedNativeEnv : public ScopedEnv {
public:
    using Setting = std::pair<std::string, NativeEnvValue>;

    ScopedNativeEnv(std::initializer_list<Setting> settings) {
        for (const auto& [name, value] : settings) {
            save(name);
            set_native_env_var(name, value);
        }
    }
};

}  // namespace kiv::testing
