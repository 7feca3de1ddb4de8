// The doctor's checks of the installation's frame: the home's directories, the calling agent's
// environment and the wrapper pid files in the status directory.

#include <filesystem>
#include <limits>
#include <system_error>

#include "doctor/doctor_checks.h"
#include "kiv/home.h"
#include "platform/env.h"
#include "platform/error_text.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/text.h"
#include "store/files.h"
#include "store/seed_scan.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWrapperPrefix = ".psyche-wrapper-";
constexpr std::string_view kWrapperSuffix = ".pid";

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The pid a wrapper pid file holds: decimal, an optional "+", white space around; absent otherwise.
std::optional<std::uint32_t> wrapper_pid(const fs::path& file) {
    const auto text = read_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto value = parse_count(trim_white_space(*text));
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

CheckLine check_layout(const Home& given) {
    const fs::path& home = make_home_root(given);
    std::vector<std::string> missing;
    for (const char* entry : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
        if (!path_exists(home / entry)) missing.emplace_back(entry);
    }
    if (!missing.empty()) return fail_line("kiv layout", "missing: " + joined(missing));
    return pass_line("kiv layout", "all subdirectories present at " + path_display(home));
}

CheckLine check_env_vars(const Home& home) {
    std::vector<std::string> missing;
    if (!home.variable("OWL")) missing.emplace_back("$OWL");
    if (!home.variable("LIVE")) missing.emplace_back("$LIVE");
    if (missing.empty()) return pass_line("env vars", "$OWL and $LIVE both set");
    return warn_line("env vars",
                     "missing: " + joined(missing) + " (restart Claude Code to re-run the SessionStart hook)");
}

CheckLines check_wrapper_pid_files(const Home& home, bool fix) {
    const fs::path status = ensure_dir(home.status(), "Failed to create status directory");
    CheckLines lines;
    std::error_code error;
    fs::directory_iterator it(status, error);
    if (error) return lines;  // an unlistable status directory adds no line at all

    std::uint32_t alive = 0;
    std::uint32_t dead = 0;
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string name = path_display(it->path().filename());
        if (!name.starts_with(kWrapperPrefix) || !name.ends_with(kWrapperSuffix)) continue;
        const auto pid = wrapper_pid(it->path());
        if (!pid) continue;  // unreadable or not a pid: counted nowhere
        if (process_alive(*pid)) {
            ++alive;
            continue;
        }
        ++dead;
        std::string detail = "dead pid " + std::to_string(*pid);
        if (fix) {
            const std::error_code removal = remove_file(it->path());
            detail += removal ? " -- could not remove: " + error_text(removal) : " -- removed";
        }
        lines.push_back(warn_line("pid:" + name, detail));
    }
    if (dead == 0) lines.push_back(pass_line("pid files", std::to_string(alive) + " wrapper pid files, all alive"));
    return lines;
}

}  // namespace kiv
