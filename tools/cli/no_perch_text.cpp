#include "no_perch_text.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "bridge/bridge.h"  // remote_target: the ID@HOST form
#include "help_format.h"
#include "human_output.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "platform/path_text.h"

namespace kiv::owl_cli {
namespace {

// The flat perches' names that are valid UTF-8; markers and other files of the owlery are no ids.
std::vector<std::string> perch_names(const Home& home) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home.owlery(), error)) {
        std::error_code kind;
        if (!entry.is_directory(kind)) continue;
        if (auto name = path_to_utf8(entry.path().filename()); name && !name->starts_with('.')) {
            names.push_back(std::move(*name));
        }
    }
    return names;
}

}  // namespace

std::string no_perch_text(const Home& home, std::string_view target) {
    const std::string shown = shown_safely(target);
    if (const auto close = closest_command(target, perch_names(home)); close && *close != target) {
        return "no perch named " + shown + "; did you mean " + shown_safely(*close) + "?";
    }
    // Another machine's agent is started there.
    if (remote_target(target)) return "no perch named " + shown + " (see \"owl list --hosts\")";
    // Only an id that listen takes is one to start.
    if (new_id_problem(target) || is_worker_id(target) || is_psyche_id(target)) return "no perch named " + shown + " (see \"owl list\")";
    return "no perch named " + shown + "; start it with \"owl listen " + shown + "\", or see \"owl list\"";
}

}  // namespace kiv::owl_cli
