#include "platform/open_url.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/error_text.h"

extern char** environ;

namespace kiv {

std::expected<void, std::string> open_url(const std::string& url) {
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return std::unexpected("cannot prepare to start xdg-open");
    // The opener's own words (and the browser's, which it may start in its place) are not ours to
    // print: its input and output go to the null device; its errors still reach the terminal.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        return std::unexpected("cannot start xdg-open: " + error_text(std::error_code(started, std::generic_category())));
    }
    // The opener hands the address to the browser and ends; it is reaped whenever it does, so that it
    // does not stay a zombie for as long as this process lives.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace kiv
