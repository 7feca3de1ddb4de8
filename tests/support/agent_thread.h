#pragma once

// An agent of this test's own: its perch held and its listener run on a thread of its own until the
// object goes, handing each message to the sink.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kiv/listen.h"
#include "support/home_fixture.h"

namespace kiv::testing {

class AgentThread {
public:
    AgentThread(const std::string& id, MessageSink sink) : sink_(std::move(sink)) {
        auto hold = PerchHold::hold(quick_home(), {.id = id});
        if (!hold) {
            ADD_FAILURE() << hold.error();
            return;
        }
        hold_.emplace(std::move(*hold));
        loop_ = std::thread([this] { run_listener(*hold_, sink_, [this] { return stop_.load(); }); });
    }
    ~AgentThread() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        if (hold_) hold_->release();
    }
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

private:
    MessageSink sink_;
    std::optional<PerchHold> hold_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

}  // namespace kiv::testing
