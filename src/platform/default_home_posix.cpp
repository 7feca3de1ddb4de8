#include "platform/default_home.h"

#include "platform/env.h"
#include "platform/path_text.h"

namespace kiv {

std::expected<std::filesystem::path, std::string> default_home_location() {
    // A relative XDG_DATA_HOME is invalid by the XDG base directory rules and is ignored.
    if (const auto data_home = env_var("XDG_DATA_HOME"); data_home && !data_home->empty()) {
        const std::filesystem::path base = path_from_utf8(*data_home);
        if (base.is_absolute()) return base / "kiv";
    }
    // An empty HOME would put the home under whatever the current directory happens to be.
    if (const auto home = env_var("HOME"); home && !home->empty()) {
        return path_from_utf8(*home) / ".local" / "share" / "kiv";
    }
    return std::unexpected(std::string("KIV_HOME, XDG_DATA_HOME or HOME must be set"));
}

}  // namespace kiv
