#include "support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace kiv::testing {

BackgroundProcess::BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     Output output, const std::optional<std::filesystem::path>& input) {
    std::vector<std::string> owned{program.string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string input_file = input ? input->string() : std::string("/dev/null");
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_file.c_str(), O_RDONLY, 0);
    const std::string out_file = (streams_.path() / "out").string();
    const std::string err_file = (streams_.path() / "err").string();
    int stalled[2] = {-1, -1};
    if (output == Output::StalledPipe) {
        if (::pipe2(stalled, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
        posix_spawn_file_actions_adddup2(&actions, stalled[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stalled[1] >= 0) ::close(stalled[1]);
    if (spawned != 0) {
        if (stalled[0] >= 0) ::close(stalled[0]);
        throw std::runtime_error("cannot start " + program.string());
    }
    pid_ = static_cast<std::uint32_t>(pid);
    stalled_output_ = stalled[0];
    if (stalled_output_ >= 0) ::fcntl(stalled_output_, F_SETFL, O_NONBLOCK);
}

std::string BackgroundProcess::take_stalled_output() {
    std::string taken;
    char buffer[65536];
    for (;;) {
        const ssize_t got = stalled_output_ < 0 ? 0 : ::read(stalled_output_, buffer, sizeof(buffer));
        if (got <= 0) return taken;
        taken.append(buffer, static_cast<std::size_t>(got));
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (stalled_output_ >= 0) ::close(stalled_output_);
    if (exit_code_) return;
    kill();
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    }
}

void BackgroundProcess::kill() {
    if (!exit_code_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void BackgroundProcess::signal(int number) {
    if (!exit_code_) ::kill(static_cast<pid_t>(pid_), number);
}

std::optional<int> BackgroundProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (done == static_cast<pid_t>(pid_)) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

}  // namespace kiv::testing
