#include "common/git.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "kiv/errors.h"
#include "platform/subprocess.h"
#include "platform/text.h"

namespace kiv {
namespace {

// A channel that carries at most one empty message from the caller to the watchdog.
class DoneSignal {
public:
    void send() {
        {
            std::lock_guard lock(mutex_);
            sent_ = true;
        }
        changed_.notify_all();
    }
    // True when the message arrived within `limit`.
    bool receive_within(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sent_ = false;
};

}  // namespace

std::string GitError::text() const {
    switch (kind) {
        case Kind::SpawnFailed: return "git: spawn failed (binary missing?)";
        case Kind::TimedOut: return "git: timed out";
        case Kind::NonzeroExit: return "git: nonzero exit: " + std::string(trim_white_space(detail));
        case Kind::Io: return "git: io error: " + detail;
    }
    return "git: error";
}

std::expected<GitOutput, GitError> run_git_streams(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& input,
                                                   std::chrono::milliseconds timeout) {
    auto started = Subprocess::start("git", args, input);
    if (!started) return std::unexpected(GitError{GitError::Kind::SpawnFailed, {}});
    Subprocess& git = *started;

    DoneSignal done;
    std::atomic<bool> timed_out{false};
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            if (done.receive_within(timeout)) return;
            // The flag is stored before git is ended; the caller reads it only after the join.
            timed_out.store(true, std::memory_order_relaxed);
            git.terminate_tree();
        });
    } catch (const std::system_error&) {
        // Without a watchdog nothing would bound the run: end git rather than leave it running.
        git.terminate_tree();
        throw FatalError("failed to spawn thread");
    }

    std::expected<ProcessExit, std::string> exit = std::unexpected(std::string());
    try {
        exit = git.wait();
    } catch (...) {
        // The watchdog must be joined before it goes out of scope; git is ended with the Subprocess.
        done.send();
        watchdog.join();
        throw;
    }
    done.send();
    watchdog.join();

    if (!exit) return std::unexpected(GitError{GitError::Kind::Io, exit.error()});
    if (timed_out.load(std::memory_order_relaxed)) return std::unexpected(GitError{GitError::Kind::TimedOut, {}});
    if (exit->exit_code != 0) return std::unexpected(GitError{GitError::Kind::NonzeroExit, to_valid_utf8(exit->err)});
    return GitOutput{to_valid_utf8(exit->out), to_valid_utf8(exit->err)};
}

std::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                             const std::optional<std::string>& input,
                                             std::chrono::milliseconds timeout) {
    auto output = run_git_streams(args, input, timeout);
    if (!output) return std::unexpected(std::move(output.error()));
    return std::string(trim_white_space(output->out));
}

}  // namespace kiv
