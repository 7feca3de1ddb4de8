#include "platform/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/env.h"

namespace kiv {
namespace {

// What keeps the file at `path` from running; absent when nothing is there, or it runs.
std::optional<std::string> file_problem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) != 0) return "is not executable";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> program_file_problem(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        if (auto problem = file_problem(program)) return "it " + *problem;
        return std::nullopt;
    }
    // The search path as programs are found on it: absolute entries only.
    const std::string path = env_var("PATH").value_or("");
    for (std::string_view rest = path; !rest.empty();) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = std::string(dir) + "/" + program;
        if (auto problem = file_problem(candidate)) return candidate + " " + *problem;
    }
    return std::nullopt;
}

}  // namespace kiv
