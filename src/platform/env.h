#pragma once

// Environment variables of the calling process, as UTF-8 text.

#include <optional>
#include <string>

namespace kiv {

// The variable's value, or absent when it is unset or its value is not valid Unicode (on Windows:
// the UTF-16 value does not convert cleanly; elsewhere: the bytes are not UTF-8). An empty value is
// returned as an empty string.
std::optional<std::string> env_var(const std::string& name);

// Sets the variable for this process and the children it starts; absent removes it.
void set_env_var(const std::string& name, const std::optional<std::string>& value);

}  // namespace kiv
