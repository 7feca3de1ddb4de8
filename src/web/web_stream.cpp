/*
 * Turns the log entries a follower finds into server-sent event texts and queues them for every
 * registered listener. One background thread waits on the follower, formats what arrives and hands
 * it out; the threads that answer pages empty their own listener's queue with take(). The stream's
 * mutex guards the listener list and the event numbers, and each listener's mutex guards its queue
 * and ended flag. Handing out takes the stream's mutex first, then a listener's.
 */
#include "web/web_stream.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "kiv/log.h"
#include "kiv/outcomes.h"

namespace kiv {

struct MessageStream::Follow {
    LogFollower follower;
};

std::vector<StreamEvent> StreamListener::take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so events already queued, or an end already
    // signalled, return at once. Events still queued when the listener ended are returned too.
    arrived_.wait_for(lock, limit, [&] { return ended_ || !events_.empty(); });
    std::vector<StreamEvent> taken(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

bool StreamListener::ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
}

void StreamListener::give(const StreamEvent& event) {
    {
        const std::lock_guard lock(mutex_);
        if (ended_) return;
        // With 10000 events waiting, the next one is not queued: it only ends the listener.
        if (events_.size() >= WEB_MOST_WAITING_EVENTS) {
            // Too far behind: what it still has is sent, then it ends, and the page reads the history
            // again when it has connected anew.
            ended_ = true;
        } else {
            events_.push_back(event);
        }
    }
    arrived_.notify_all();
}

void StreamListener::end() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    arrived_.notify_all();
}

Result<std::unique_ptr<MessageStream>> MessageStream::start(const Home& home) {
    auto follower = LogFollower::start(home, {});
    if (!follower) return std::unexpected(std::move(follower.error()));
    std::unique_ptr<MessageStream> stream(new MessageStream());
    stream->follow_ = std::make_unique<Follow>(Follow{std::move(*follower)});
    // Started last, because run() uses follow_ at once. The raw pointer stays valid since the
    // destructor joins the thread.
    stream->thread_ = std::thread([raw = stream.get()] { raw->run(); });
    return stream;
}

MessageStream::~MessageStream() {
    stop();
}

std::shared_ptr<StreamListener> MessageStream::listen() {
    const std::lock_guard lock(mutex_);
    if (stopping_ || listeners_.size() >= WEB_MOST_LISTENERS) return nullptr;
    auto listener = std::make_shared<StreamListener>();
    listeners_.push_back(listener);
    return listener;
}

void MessageStream::leave(const std::shared_ptr<StreamListener>& listener) {
    listener->end();
    const std::lock_guard lock(mutex_);
    std::erase(listeners_, listener);
}

void MessageStream::stop() {
    // Set before the list is emptied under the mutex: a later listen() sees it and returns null,
    // so no listener is left without its end.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::shared_ptr<StreamListener>> ended;
    {
        const std::lock_guard lock(mutex_);
        ended.swap(listeners_);
    }
    for (const auto& listener : ended) listener->end();
}

void MessageStream::run() {
    const auto should_stop = [this] { return stopping_.load(); };
    while (!stopping_) {
        const LogOutcome arrived = follow_->follower.next(should_stop);
        std::vector<std::string> events;
        for (const LogEntry& entry : arrived.entries) {
            const JsonText json = render_json(entry);
            if (json) events.push_back("event: message\ndata: " + *json + "\n\n");
        }
        // A spool that cannot be read is said once each time it is found so, for the page to show.
        for (const UnreadableSpool& spool : arrived.unreadable) {
            const nlohmann::json said{{"id", spool.id}, {"error", spool.error}};
            // Invalid UTF-8 is replaced, where the default handler would throw and, uncaught on
            // this thread, end the process.
            events.push_back("event: unreadable\ndata: " + said.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n\n");
        }
        if (!events.empty()) hand_out(events);
    }
}

void MessageStream::hand_out(const std::vector<std::string>& events) {
    const std::lock_guard lock(mutex_);
    for (const std::string& event : events) {
        // Numbers are used up even when nobody listens. The text is built once and shared by all
        // listeners.
        const auto numbered = std::make_shared<const std::string>("id: " + std::to_string(next_id_++) + "\n" + event);
        for (const auto& listener : listeners_) listener->give(numbered);
    }
}

}  // namespace kiv
