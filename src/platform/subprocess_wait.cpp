#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/subprocess.h"

namespace kiv {

// The bounds are kept by a watchdog thread beside the platform's wait, the same on every system: it
// ends the child (terminate_tree may be called from another thread at any time), which closes its
// pipes and ends the wait with what was read.
std::expected<ProcessExit, std::string> Subprocess::wait(const WaitLimits& limits) {
    if (!limits.timeout && !limits.stop_requested) return collect(limits.output_limit);
    using Clock = std::chrono::steady_clock;
    const auto deadline = limits.timeout ? std::optional(Clock::now() + *limits.timeout) : std::nullopt;

    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    WaitEnd ended_by = WaitEnd::Exited;
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            while (!exited) {
                const auto now = Clock::now();
                if (deadline && now >= *deadline) {
                    ended_by = WaitEnd::TimedOut;
                } else if (limits.stop_requested && limits.stop_requested()) {
                    ended_by = WaitEnd::Stopped;
                }
                if (ended_by != WaitEnd::Exited) {
                    terminate_tree();
                    return;
                }
                auto next = now + WAIT_STOP_CHECK_INTERVAL;
                if (deadline && (!limits.stop_requested || *deadline < next)) next = *deadline;
                changed.wait_until(lock, next);
            }
        });
    } catch (const std::system_error& failure) {
        // Nothing would bound the wait: the child is ended rather than left to run unbounded.
        terminate_tree();
        return std::unexpected("cannot start the wait's watchdog: " + std::string(failure.what()));
    }
    // The watchdog is told and joined on every way out, a collect() that throws (memory, a thread
    // it cannot start) included.
    struct JoinWatchdog {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& exited;
        std::thread& watchdog;
        ~JoinWatchdog() {
            {
                std::lock_guard lock(mutex);
                exited = true;
            }
            changed.notify_all();
            watchdog.join();
        }
    };
    std::expected<ProcessExit, std::string> exit = std::unexpected(std::string());
    {
        const JoinWatchdog join{mutex, changed, exited, watchdog};
        exit = collect(limits.output_limit);
    }
    if (exit) exit->end = ended_by;
    return exit;
}

}  // namespace kiv
