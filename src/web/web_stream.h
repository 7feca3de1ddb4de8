#pragma once

// The live stream of the web page: one LogFollower over every spool of the home (the watching that
// `owl log --follow` does), on a thread of its own, handing each message that arrives to every page
// that listens, as a server-sent event. A page that takes too long to read is dropped and
// reconnects; the follower never waits for one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

// How many pages may listen at once: each holds one of the server's threads for as long as it does.
inline constexpr std::size_t WEB_MOST_LISTENERS = 8;

// The most events that wait for one page: a page further behind is dropped (it connects again and
// reads the history for what it missed).
inline constexpr std::size_t WEB_MOST_WAITING_EVENTS = 10000;

// One event, whole ("id: 7\nevent: message\ndata: {...}\n\n"), shared by every page it goes to.
using StreamEvent = std::shared_ptr<const std::string>;

// What one page is sent: events.
class StreamListener {
public:
    // The events that came, waiting at most `limit` for the first; none when the limit passed, the
    // stream ended or the listener was dropped (then ended() says so).
    std::vector<StreamEvent> take(std::chrono::milliseconds limit);
    bool ended() const;

private:
    friend class MessageStream;
    void give(const StreamEvent& event);
    void end();

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<StreamEvent> events_;
    bool ended_ = false;
};

class MessageStream {
public:
    // Starts following every spool of the home from where they are now; the error is LogFollower's.
    static Result<std::unique_ptr<MessageStream>> start(const Home& home);
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    // A new listener, or none when WEB_MOST_LISTENERS listen already.
    std::shared_ptr<StreamListener> listen();
    // The listener no longer listens (its page went).
    void leave(const std::shared_ptr<StreamListener>& listener);
    // Ends the follower's thread and every listener.
    void stop();

private:
    MessageStream() = default;
    void run();
    void hand_out(const std::vector<std::string>& events);  // each without its id

    std::mutex mutex_;
    std::vector<std::shared_ptr<StreamListener>> listeners_;
    std::uint64_t next_id_ = 1;  // each event's id, so that a page can tell what it has seen
    std::atomic<bool> stopping_{false};
    struct Follow;
    std::unique_ptr<Follow> follow_;
    std::thread thread_;
};

}  // namespace kiv
