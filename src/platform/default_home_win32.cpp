#include "platform/default_home.h"

#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv {

std::expected<std::filesystem::path, std::string> default_home_location() {
    if (const auto local_app_data = env_var("LOCALAPPDATA"); local_app_data && !local_app_data->empty()) {
        return path_from_utf8(*local_app_data) / "kiv";
    }
    // An empty USERPROFILE is accepted and gives a home relative to the current directory.
    if (const auto profile = env_var("USERPROFILE")) {
        return path_from_utf8(*profile) / "AppData" / "Local" / "kiv";
    }
    return std::unexpected(std::string(
        "LOCALAPPDATA or USERPROFILE must be set on Windows: USERPROFILE is not set or not valid Unicode"));
}

}  // namespace kiv
