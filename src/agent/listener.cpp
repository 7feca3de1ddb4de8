#include "agent/listener.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the loop waits before it looks again for a free reader when all are busy.
constexpr std::chrono::milliseconds kFullWait{10};

// Frames read on threads of their own, one per connection, and collected for the loop.
class Receiver {
public:
    Receiver(const ListenOptions& options) : options_(options) {}
    ~Receiver() { finish(); }

    // Whether another connection can be read now.
    bool has_room() {
        std::lock_guard lock(mutex_);
        reap_finished();
        return active_ < options_.max_connections;
    }

    // Reads the connection's frame on a thread of its own.
    void take(TcpConnection connection) {
        std::lock_guard lock(mutex_);
        ++active_;
        auto& slot = readers_.emplace_back();
        slot.thread = std::thread([this, done = &slot.done, connection = std::move(connection)]() mutable {
            auto frame = read_frame(connection, options_.max_frame, Clock::now() + options_.frame_timeout);
            if (!frame) {
                connection.reset();  // nothing half-delivered: the sender's write fails
            } else {
                const FrameText parsed = parse_frame_text(*frame);
                ReceivedMessage message{std::nullopt, parsed.from, parsed.text, MessageVia::Tcp, unix_now()};
                std::lock_guard inner(mutex_);
                received_.push_back(std::move(message));
            }
            std::lock_guard inner(mutex_);
            --active_;
            done->store(true);
        });
    }

    std::deque<ReceivedMessage> received() {
        std::lock_guard lock(mutex_);
        return std::exchange(received_, {});
    }

    // Lets the frames being read finish (each within its own limit), then joins their threads.
    void finish() {
        std::list<Reader> readers;
        {
            std::lock_guard lock(mutex_);
            readers = std::move(readers_);
        }
        for (Reader& reader : readers) reader.thread.join();
    }

private:
    struct Reader {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void reap_finished() {
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    const ListenOptions options_;
    std::mutex mutex_;
    std::list<Reader> readers_;  // a list: each thread holds a pointer to its own slot
    std::deque<ReceivedMessage> received_;
    std::size_t active_ = 0;
};

void hand_over_tcp(const PerchHold& hold, const MessageSink& sink, std::deque<ReceivedMessage> messages) {
    for (const ReceivedMessage& message : messages) {
        // Not taken: the message waits in our own spool, as it would had the sender found us gone.
        if (!sink(message)) (void)insert_message(hold.perch(), message.from, message.body);
    }
}

void drain_spool(const PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop) {
    // The marker goes first: a message queued while we drain writes it again, and the next look
    // finds it.
    (void)remove_file(hold.perch() / ".has-messages");
    const auto pending = pending_messages(hold.perch());
    if (!pending) return;  // locked past its busy timeout or damaged: the next marker tries again
    for (const SpoolMessage& row : *pending) {
        if (should_stop()) return;
        const ReceivedMessage message{row.id, row.from_id, row.body, MessageVia::Spool, row.created_at};
        // Marked only once handed over: a crash in between hands it over again, never loses it.
        if (sink(message)) (void)mark_delivered(hold.perch(), row.id);
    }
}

// Takes the connections that arrive until `deadline` and hands over what has been read so far.
void accept_until(PerchHold& hold, Receiver& receiver, const MessageSink& sink, Clock::time_point deadline) {
    auto wait_until = deadline;
    for (;;) {
        if (!receiver.has_room()) {
            // Never refused: a sender's write has completed before we accept, so a refused connection
            // would lose its message. It waits in the system's queue, its bytes kept, until a reader
            // is free (each is done within the frame time limit).
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(kFullWait, deadline - Clock::now()));
            continue;
        }
        auto next = hold.listener().accept(wait_until);
        if (!next) {
            std::this_thread::sleep_until(deadline);  // an accept that fails at once must not spin
            break;
        }
        if (!*next) break;
        receiver.take(std::move(**next));
        wait_until = Clock::now();  // take what else is waiting, without waiting for more
    }
    hand_over_tcp(hold, sink, receiver.received());
}

}  // namespace

bool poisoned(const PerchHold& hold) {
    return path_exists(hold.perch() / "poison");
}

ListenEnd run_listener(PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop,
                       const ListenOptions& options) {
    Receiver receiver(options);
    drain_spool(hold, sink, should_stop);
    ListenEnd end = ListenEnd::Stopped;
    for (;;) {
        if (poisoned(hold)) {
            end = ListenEnd::Poisoned;
            break;
        }
        if (should_stop()) break;
        accept_until(hold, receiver, sink, Clock::now() + LISTEN_POLL_INTERVAL);
        if (path_exists(hold.perch() / ".has-messages")) drain_spool(hold, sink, should_stop);
    }
    // The frame protocol has no acknowledgement: a sender whose write completed counts its message
    // delivered. So no connection may be dropped unread: senders are first sent to the spool, those
    // that looked the address up just before are still taken, and only then does listening stop.
    hold.withdraw();
    const auto grace_end = Clock::now() + WITHDRAW_GRACE;
    while (Clock::now() < grace_end) {
        accept_until(hold, receiver, sink, std::min(grace_end, Clock::now() + LISTEN_POLL_INTERVAL));
    }
    hold.stop_listening();
    receiver.finish();
    hand_over_tcp(hold, sink, receiver.received());
    return end;
}

}  // namespace kiv
