#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace kiv::testing {

// Sets environment variables for the lifetime of the object and restores their earlier values after.
class ScopedEnv {
public:
    using Setting = std::pair<std::string, std::optional<std::string>>;

    ScopedEnv(std::initializer_list<Setting> settings) {
        for (const auto& [name, value] : settings) {
            saved_.emplace_back(name, env_var(name));
            set_env_var(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env_var(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<Setting> saved_;
};

}  // namespace kiv::testing
