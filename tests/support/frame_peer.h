#pragma once

// A listening peer on loopback that reads one frame per connection, as an agent does, and answers
// it as told: with the acknowledgement, or never (it keeps the connection open, unanswered, until
// the sender gives up and closes or resets it). It records every frame it read whole.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/frame.h"
#include "kiv/listen.h"
#include "platform/net.h"
#include "platform/socket_address.h"

namespace kiv::testing {

class FramePeer {
public:
    enum class Answer { Acknowledge, Never };

    explicit FramePeer(Answer answer)
        : listener_(TcpListener::open(*parse_socket_address("127.0.0.1:0")).value()),
          thread_([this, answer] { run(answer); }) {}
    ~FramePeer() {
        stop_ = true;
        thread_.join();
    }
    FramePeer(const FramePeer&) = delete;
    FramePeer& operator=(const FramePeer&) = delete;

    std::string address() const { return format_socket_address(listener_.address()); }
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    void run(Answer answer) {
        using Clock = std::chrono::steady_clock;
        std::vector<TcpConnection> unanswered;
        while (!stop_) {
            auto next = listener_.accept(Clock::now() + std::chrono::milliseconds(50));
            if (!next || !*next) continue;
            auto frame = read_frame(**next, DEFAULT_MAX_FRAME, Clock::now() + std::chrono::seconds(5));
            if (!frame) continue;
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(*frame);
            }
            if (answer == Answer::Acknowledge) {
                (void)(*next)->write_all(std::string_view(&FRAME_ACK, 1), Clock::now() + std::chrono::seconds(1));
            } else {
                unanswered.push_back(std::move(**next));
            }
        }
    }

    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

// An info file of an agent that says it acknowledges its frames.
inline std::string acknowledging(std::string info_text) {
    info_text.insert(info_text.rfind('}'), R"(,"frame_ack":1)");
    return info_text;
}

}  // namespace kiv::testing
