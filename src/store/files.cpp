#include "store/files.h"

#include <atomic>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "kiv/errors.h"
#include "platform/error_text.h"
#include "platform/file_access.h"
#include "platform/path_text.h"
#include "platform/replace_file.h"

namespace kiv {

bool path_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

bool directory_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::error_code remove_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error) return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
    if (std::filesystem::is_directory(status)) return std::make_error_code(std::errc::is_a_directory);
    std::filesystem::remove(path, error);
    return error;
}

namespace {

// Removes what `dir` holds, depth first, visiting every entry once, and returns the first failure.
// std::filesystem::remove_all is not used: libstdc++'s retries an entry it listed but cannot find
// again to remove, for ever (on Windows a name ending in a dot or a space is listed as it is and
// stripped when removed), so one odd name in a perch would hang stop and the doctor.
std::error_code remove_contents(const std::filesystem::path& dir) {
    std::error_code error;
    std::vector<std::pair<std::filesystem::path, bool>> entries;  // the path, and whether to descend
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code type_error;
        // A link is removed itself, never followed into.
        const bool descend = it->is_directory(type_error) && !it->is_symlink(type_error);
        entries.emplace_back(it->path(), descend);
    }
    std::error_code first = error;
    for (const auto& [entry, descend] : entries) {
        std::error_code entry_error = descend ? remove_contents(entry) : std::error_code();
        std::error_code removal;
        std::filesystem::remove(entry, removal);  // an entry that vanished meanwhile is no failure
        if (!entry_error) entry_error = removal;
        if (!first) first = entry_error;
    }
    return first;
}

}  // namespace

std::error_code remove_directory_tree(const std::filesystem::path& path) {
    if (!directory_exists(path)) return std::make_error_code(std::errc::not_a_directory);
    std::error_code error;
    // A link to a directory goes itself; what it points at is not ours to empty.
    const std::error_code contents =
        std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) ? error : remove_contents(path);
    std::filesystem::remove(path, error);
    return contents ? contents : error;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    return read_regular_file(path);
}

const std::filesystem::path& ensure_dir(const std::filesystem::path& path, std::string_view failure_message) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!error && std::filesystem::exists(status)) {
        return path;
    }
    error = create_private_directories(path);
    if (error) {
        throw FatalError(std::string(failure_message) + ": " + path_display(path) + ": " + error_text(error));
    }
    return path;
}

}  // namespace kiv
