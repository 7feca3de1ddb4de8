#include "platform/proc_file_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/error_text.h"

namespace kiv {

std::expected<std::string, std::string> read_proc_file(const std::string& path, std::size_t limit) {
    const auto failure = [&](const char* doing) {
        return std::unexpected(std::string("cannot ") + doing + " " + path + ": " +
                               error_text(std::error_code(errno, std::generic_category())));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure("open");
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            auto failed = failure("read");
            ::close(fd);
            return failed;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > limit) {
            ::close(fd);
            return std::unexpected(path + " holds more than " + std::to_string(limit) + " bytes");
        }
    }
    ::close(fd);
    return text;
}

}  // namespace kiv
