#include "id_argument.h"

#include <filesystem>
#include <system_error>

#include "human_output.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/remote_target.h"

namespace kiv::owl_cli {

std::optional<std::string> id_argument_problem(const Home& home, std::string_view id, RemoteIds remote) {
    auto problem = new_id_problem(id);
    if (!problem) return std::nullopt;
    if (remote == RemoteIds::Allowed && remote_target(id)) return std::nullopt;
    // Only a name that is one path component is looked for: "..", say, would find the home itself.
    if (is_single_path_component(id)) {
        std::error_code ignored;
        if (std::filesystem::is_directory(home.flat_perch(id), ignored) ||
            std::filesystem::is_directory(home.perch(id), ignored)) {
            return std::nullopt;
        }
    }
    return shown_safely(*problem);
}

}  // namespace kiv::owl_cli
