#include "common/files.h"

#include <atomic>
#include <fstream>
#include <random>
#include <system_error>

#include "platform/file_access.h"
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

std::error_code remove_directory_tree(const std::filesystem::path& path) {
    if (!directory_exists(path)) return std::make_error_code(std::errc::not_a_directory);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return error;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    return read_regular_file(path);
}

bool replace_file_content(const std::filesystem::path& path, std::string_view bytes) {
    // Unique per process and call, so concurrent writers never share a temporary file.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(random()) + "-" + std::to_string(counter++) + ".tmp";

    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        written = !out.fail();
    }
    if (written && !replace_file(temporary, path)) {
        return true;
    }
    std::error_code ignored;  // the temporary file is ours; failing to remove it changes nothing else
    std::filesystem::remove(temporary, ignored);
    return false;
}

}  // namespace kiv
