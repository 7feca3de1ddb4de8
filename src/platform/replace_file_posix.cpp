#include "platform/replace_file.h"

#include <cerrno>
#include <cstdio>

namespace kiv {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    return {};
}

}  // namespace kiv
