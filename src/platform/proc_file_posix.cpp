/*
 * Gathers a file chunk by chunk into one string until end of file, turning a failed call or excess
 * size into an error text.
 */
#include "platform/proc_file_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/error_text.h"
#include "platform/scoped_fd_posix.h"

namespace kiv {

std::expected<std::string, std::string> read_proc_file(const std::string& path, std::size_t limit) {
    // Takes errno when called, so nothing may come between the failed call and this.
    const auto failure = [&](const char* doing) {
        return std::unexpected(std::string("cannot ") + doing + " " + path + ": " +
                               error_text(std::error_code(errno, std::generic_category())));
    };
    const ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return failure("open");
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof(buffer));
        // A signal interrupted the read before any bytes arrived; nothing is lost by retrying.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failure("read");
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // Exactly `limit` bytes still pass; text overshoots by at most one buffer.
        if (text.size() > limit) return std::unexpected(path + " holds more than " + std::to_string(limit) + " bytes");
    }
}

}  // namespace kiv
