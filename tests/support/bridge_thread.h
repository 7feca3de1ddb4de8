#pragma once

// A bridge run in the test's own process (run_bridge on a thread of its own) for a home of the test,
// with time limits the test chooses: what it says is kept for the test to wait for, and it is
// stopped and joined with the object. owl commands run as children in that home find it as they find
// a bridge that is a program of its own (its lock file names this process).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/bridge_run.h"

namespace kiv::testing {

class BridgeThread {
public:
    explicit BridgeThread(BridgeRunOptions options) : options_(std::move(options)) {
        thread_ = std::jthread([this] {
            auto ended = run_bridge(
                options_,
                [this](std::string_view line) {
                    const std::lock_guard lock(mutex_);
                    said_ += std::string(line) + "\n";
                    changed_.notify_all();
                },
                [this] {
                    const std::lock_guard lock(mutex_);
                    return stopping_;
                });
            const std::lock_guard lock(mutex_);
            ended_ = std::move(ended);
            changed_.notify_all();
        });
    }
    ~BridgeThread() { (void)stop(); }
    BridgeThread(const BridgeThread&) = delete;
    BridgeThread& operator=(const BridgeThread&) = delete;

    // Waits until the bridge has said `text`, at most `limit`; false when it did not, or ended first.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return said_.find(text) != std::string::npos || ended_; }) &&
               said_.find(text) != std::string::npos;
    }
    // Waits until the bridge has joined its server.
    bool wait_joined(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_for("bridge: " + options_.host + " joined through", limit);
    }
    // How run_bridge ended, waiting at most `limit` for it to end by itself; absent when it runs on.
    std::optional<Result<void>> wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return ended_.has_value(); });
        return ended_;
    }
    // Asks the bridge to stop as Ctrl+C does, and waits for it.
    Result<void> stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
        return ended_.value_or(Result<void>{});
    }
    std::string said() const {
        const std::lock_guard lock(mutex_);
        return said_;
    }

private:
    BridgeRunOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string said_;
    bool stopping_ = false;
    std::optional<Result<void>> ended_;
    std::jthread thread_;
};

}  // namespace kiv::testing
