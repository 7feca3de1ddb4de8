#pragma once

// Where the home directory lies when KIV_HOME does not name it, by the platform's own convention.

#include <expected>
#include <filesystem>
#include <string>

namespace kiv {

// The default home location (not created), or the complete fatal message when the environment names
// none. On Windows: LOCALAPPDATA \ kiv, else USERPROFILE \ AppData \ Local \ kiv. On POSIX:
// $XDG_DATA_HOME/kiv when that is absolute, else $HOME/.local/share/kiv.
std::expected<std::filesystem::path, std::string> default_home_location();

}  // namespace kiv
