#include "kiv/listen.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/frame.h"
#include "common/files.h"
#include "common/spool.h"
#include "platform/net.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the loop waits before it looks again for a free reader when all are busy.
constexpr std::chrono::milliseconds kFullWait{10};

// The sink, called for one message at a time, from whichever thread has a message to hand over.
class HandOver {
public:
    HandOver(const PerchHold& hold, const MessageSink& sink, const ListenOptions& options)
        : perch_(hold.perch()), sink_(sink), options_(options) {}

    void tcp(const ReceivedMessage& message) {
        std::lock_guard lock(mutex_);
        if (take(message)) return;
        // Not taken: the message waits in our own spool, as it would had the sender found us gone.
        if (auto queued = insert_message(perch_, message.from, message.body); !queued && options_.report_loss) {
            options_.report_loss("a message received over TCP was neither taken nor queued: " + queued.error().text());
        }
    }

    void spool(const SpoolMessage& row) {
        std::lock_guard lock(mutex_);
        // Marked only once handed over: a crash in between hands it over again, never loses it.
        if (take({row.id, row.from_id, row.body, MessageVia::Spool, row.created_at})) {
            (void)mark_delivered(perch_, row.id);
        }
    }

private:
    // A sink that throws (out of memory, say) has not taken the message.
    bool take(const ReceivedMessage& message) {
        try {
            return sink_(message);
        } catch (const std::exception&) {
            return false;
        }
    }

    const fs::path perch_;
    const MessageSink& sink_;
    const ListenOptions& options_;
    std::mutex mutex_;
};

// Frames read on threads of their own, one per connection, each handed over as soon as it is whole.
class Receiver {
public:
    Receiver(const ListenOptions& options, HandOver& hand_over) : options_(options), hand_over_(hand_over) {}
    ~Receiver() { finish(); }

    // Whether another connection can be read now.
    bool has_room() {
        std::lock_guard lock(mutex_);
        reap_finished();
        return active_ < options_.max_connections;
    }

    // Reads the connection's frame on a thread of its own, or on this one when no thread can be had.
    void take(TcpConnection connection) {
        auto shared = std::make_shared<TcpConnection>(std::move(connection));
        {
            std::lock_guard lock(mutex_);
            auto& slot = readers_.emplace_back();
            try {
                slot.thread = std::thread([this, done = &slot.done, shared] {
                    receive(*shared);
                    std::lock_guard inner(mutex_);
                    --active_;
                    done->store(true);
                });
                ++active_;
                return;
            } catch (const std::system_error&) {
                readers_.pop_back();
            }
        }
        receive(*shared);
    }

    // Lets the frames being read finish (each within its own limit) and be handed over, then joins
    // their threads.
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

    void receive(TcpConnection& connection) {
        try {
            auto frame = read_frame(connection, options_.max_frame, Clock::now() + options_.frame_timeout);
            if (frame) {
                const FrameText parsed = parse_frame_text(*frame);
                hand_over_.tcp({std::nullopt, parsed.from, parsed.text, MessageVia::Tcp, unix_now()});
                return;
            }
        } catch (const std::exception&) {
            // Out of memory for the frame: as for any frame not taken, the sender's write fails.
        }
        connection.reset();  // nothing half-delivered: the sender's write fails
    }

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
    HandOver& hand_over_;
    std::mutex mutex_;
    std::list<Reader> readers_;  // a list: each thread holds a pointer to its own slot
    std::size_t active_ = 0;
};

void drain_spool(const PerchHold& hold, HandOver& hand_over, const std::function<bool()>& should_stop) {
    // The marker goes first: a message queued while we drain writes it again, and the next look
    // finds it.
    (void)remove_file(hold.perch() / ".has-messages");
    const auto pending = pending_messages(hold.perch());
    if (!pending) return;  // locked past its busy timeout or damaged: the next marker tries again
    for (const SpoolMessage& row : *pending) {
        if (should_stop()) return;
        hand_over.spool(row);
    }
}

// Takes the connections that arrive until `deadline`.
void accept_until(PerchHold& hold, Receiver& receiver, Clock::time_point deadline) {
    auto wait_until = deadline;
    for (;;) {
        if (!receiver.has_room()) {
            // Never refused: a sender's write has completed before we accept, so a refused connection
            // would lose its message. It waits in the system's queue, its bytes kept, until a reader
            // is free (each is done within the frame time limit).
            if (Clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::min<Clock::duration>(kFullWait, deadline - Clock::now()));
            continue;
        }
        auto next = hold.listener()->accept(wait_until);
        if (!next) {
            std::this_thread::sleep_until(deadline);  // an accept that fails at once must not spin
            return;
        }
        if (!*next) {
            if (Clock::now() >= deadline) return;
            wait_until = deadline;  // nothing more waiting: wait for the next one
            continue;
        }
        receiver.take(std::move(**next));
        wait_until = Clock::now();  // take what else is waiting, without waiting for more
    }
}

}  // namespace

bool poisoned(const PerchHold& hold) {
    return path_exists(hold.perch() / "poison");
}

ListenEnd run_listener(PerchHold& hold, const MessageSink& sink, const std::function<bool()>& should_stop,
                       const ListenOptions& options) {
    HandOver hand_over(hold, sink, options);
    Receiver receiver(options, hand_over);
    drain_spool(hold, hand_over, should_stop);
    ListenEnd end = ListenEnd::Stopped;
    for (;;) {
        if (poisoned(hold)) {
            end = ListenEnd::Poisoned;
            break;
        }
        if (should_stop()) break;
        accept_until(hold, receiver, Clock::now() + LISTEN_POLL_INTERVAL);
        if (path_exists(hold.perch() / ".has-messages")) drain_spool(hold, hand_over, should_stop);
    }
    // The frame protocol has no acknowledgement: a sender whose write completed counts its message
    // delivered. So no connection may be dropped unread: senders are first sent to the spool, those
    // that looked the address up just before are still taken, and only then does listening stop.
    hold.withdraw();
    const auto grace_end = Clock::now() + WITHDRAW_GRACE;
    while (Clock::now() < grace_end) accept_until(hold, receiver, std::min(grace_end, Clock::now() + LISTEN_POLL_INTERVAL));
    hold.stop_listening();
    receiver.finish();
    return end;
}

}  // namespace kiv
