#include "agent/frame_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the thread waits before it looks again at the request to finish and at connections
// waiting for room; a frame's bytes are read as soon as they come, whatever this is.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kTickWhileWaitingForRoom{10};
constexpr std::size_t kReadChunk = 64 * 1024;

// The least a frame counts against the in-flight limit, however short: its connection stays open
// until it is answered, so the limit bounds the connections waiting for an answer too (64 MiB / 256
// KiB: 256 of them), well within the descriptors a process has.
constexpr std::size_t kLeastCharge = 256 * 1024;

// One connection being read.
struct Reading {
    explicit Reading(TcpConnection taken, Clock::time_point limit) : connection(std::move(taken)), deadline(limit) {}
    TcpConnection connection;
    Clock::time_point deadline;
    std::array<char, 4> header{};
    std::size_t header_got = 0;
    std::optional<std::uint32_t> length;
    std::size_t charge = 0;  // what it counts against the in-flight limit, once admitted
    std::string text;
    bool held = false;  // its sender had closed before its account could be told

    bool admitted() const { return charge != 0; }
};

enum class Progress { More, Whole, Dropped };

// The reading thread's state and its steps: the connections being read, in order of arrival, and
// the room they take of the in-flight limit.
class ReadingLoop {
public:
    ReadingLoop(TcpListener& listener, PeerGate& gate, const ListenOptions& options, std::atomic<std::size_t>& in_flight,
                const std::function<void(ArrivedFrame)>& deliver)
        : listener_(listener), gate_(gate), options_(options), in_flight_(in_flight), deliver_(deliver),
          limit_(std::max<std::size_t>(options.max_in_flight, options.max_frame)), chunk_(kReadChunk) {}

    // Until finishing and every connection taken has been read or dropped.
    void run(const std::atomic<bool>& finishing, const std::function<void()>& stopped_accepting) {
        bool accepting = true;
        for (;;) {
            if (accepting && finishing) {
                // Every connection still waiting is taken before the socket closes, which would reset
                // them; a sender that waits for no acknowledgement counts its written frame delivered.
                take_waiting_connections(true);
                stopped_accepting();
                accepting = false;
            }
            if (!accepting && readings_.empty()) return;
            const bool waiting_for_room = give_room();
            wait_and_read(accepting, waiting_for_room);
        }
    }

private:
    using Readings = std::list<Reading>;

    // Room of the in-flight limit for the reading's frame, if there is any: it is then read.
    void admit(Reading& reading) {
        // Alone, a frame is always read: the limit is at least the largest frame.
        const std::size_t charge = std::max<std::size_t>(*reading.length, kLeastCharge);
        std::size_t held = in_flight_.load();
        do {
            if (held != 0 && held + charge > limit_) return;
        } while (!in_flight_.compare_exchange_weak(held, held + charge));
        reading.charge = charge;
        // The whole length is asked for at once but touched only as bytes arrive: a peer that
        // announces much and sends little costs the system almost nothing.
        reading.text.reserve(*reading.length);
    }

    Readings::iterator drop(Readings::iterator it) {
        in_flight_ -= it->charge;
        it->connection.reset();  // nothing half-delivered: a sender still writing gets an error
        return readings_.erase(it);
    }

    // Reads what the connection has; Whole once its frame is complete.
    Progress read_more(Reading& reading) {
        for (;;) {
            if (reading.length && !reading.admitted()) return Progress::More;
            if (reading.length && reading.text.size() == *reading.length) return Progress::Whole;
            std::span<char> into;
            if (!reading.length) {
                into = std::span<char>(reading.header).subspan(reading.header_got);
            } else {
                into = std::span<char>(chunk_.data(), std::min(chunk_.size(), *reading.length - reading.text.size()));
            }
            auto got = reading.connection.read_some(into, Clock::now());
            if (!got || (*got && **got == 0)) return Progress::Dropped;  // failed, or ended before its frame did
            if (!*got) return Progress::More;                          // nothing more for now
            if (reading.length) {
                reading.text.append(into.data(), **got);
                continue;
            }
            reading.header_got += **got;
            if (reading.header_got < reading.header.size()) continue;
            std::uint32_t length = 0;
            for (const char byte : reading.header) length = (length << 8) | static_cast<std::uint8_t>(byte);
            if (length > options_.max_frame) return Progress::Dropped;
            reading.length = length;  // admitted in order of arrival, by give_room, when there is room
        }
    }

    // Reads what the connection has and hands its frame on once whole; the next reading.
    Readings::iterator advance(Readings::iterator it) {
        const Progress progress = read_more(*it);
        if (progress == Progress::Dropped) return drop(it);
        if (progress == Progress::More) return std::next(it);
        ArrivedFrame frame{std::move(it->connection), std::move(it->text), it->charge, it->held};
        if (frame.held) frame.peer = peer_address_text(frame.connection);
        it = readings_.erase(it);
        deliver_(std::move(frame));
        return it;
    }

    void take_waiting_connections(bool all) {
        while (all || readings_.size() < options_.max_connections) {
            auto next = listener_.accept(Clock::now());
            if (!next) accept_again_ = Clock::now() + kTick;
            if (!next || !*next) return;
            // Judged before a byte is read: the account is asked of the system while the sender is
            // still connected, which a sender waiting for its acknowledgement always is.
            const PeerVerdict verdict = gate_.judge(**next);
            if (verdict == PeerVerdict::Refuse) {
                (*next)->reset();
                continue;
            }
            readings_.emplace_back(std::move(**next), Clock::now() + options_.frame_timeout).held = verdict == PeerVerdict::Hold;
        }
    }

    // Room is given in order of arrival: once one frame waits for it, the later ones wait behind
    // it, so that a stream of small frames cannot keep a large one out until its limit. A frame
    // given room now reads at once what has arrived already (all of it, for an empty frame).
    // Whether a frame still waits for room.
    bool give_room() {
        bool waiting_for_room = false;
        for (auto it = readings_.begin(); it != readings_.end();) {
            if (!it->length || it->admitted()) {
                ++it;
                continue;
            }
            if (!waiting_for_room) admit(*it);
            if (!it->admitted()) {
                waiting_for_room = true;
                ++it;
                continue;
            }
            it = advance(it);
        }
        return waiting_for_room;
    }

    // Waits for the connections (and the listening socket) to have something, or for the next
    // deadline, and reads, drops or accepts what is due.
    void wait_and_read(bool accepting, bool waiting_for_room) {
        auto wake = Clock::now() + kTick;
        poll_.clear();
        std::vector<std::pair<std::size_t, Readings::iterator>> watched;
        const bool may_accept = accepting && readings_.size() < options_.max_connections && Clock::now() >= accept_again_;
        const std::size_t listener_index = may_accept ? poll_.watch(listener_) : SIZE_MAX;
        if (accepting && !may_accept) wake = std::min(wake, accept_again_);
        for (auto it = readings_.begin(); it != readings_.end(); ++it) {
            wake = std::min(wake, it->deadline);
            if (it->length && !it->admitted()) continue;  // unread until it has room
            watched.emplace_back(poll_.watch(it->connection), it);
        }
        if (waiting_for_room) wake = std::min(wake, Clock::now() + kTickWhileWaitingForRoom);
        if (!poll_.wait(wake)) {
            std::this_thread::sleep_for(kTickWhileWaitingForRoom);  // a poll that fails at once must not spin
            return;
        }
        for (const auto& [index, it] : watched) {
            if (poll_.ready(index)) advance(it);
        }
        const auto now = Clock::now();
        for (auto it = readings_.begin(); it != readings_.end();) {
            it = it->deadline <= now ? drop(it) : std::next(it);
        }
        if (listener_index != SIZE_MAX && poll_.ready(listener_index)) take_waiting_connections(false);
    }

    TcpListener& listener_;
    PeerGate& gate_;
    const ListenOptions& options_;
    std::atomic<std::size_t>& in_flight_;
    const std::function<void(ArrivedFrame)>& deliver_;
    const std::size_t limit_;
    Readings readings_;
    SocketPoll poll_;
    std::vector<char> chunk_;
    // An accept that fails (out of descriptors, say) leaves the listening socket readable: it is
    // left unwatched for a while rather than polled in a tight loop.
    Clock::time_point accept_again_ = Clock::now();
};

}  // namespace

FrameReader::FrameReader(TcpListener& listener, PeerGate& gate, const ListenOptions& options,
                         std::atomic<std::size_t>& in_flight, std::function<void(ArrivedFrame)> deliver)
    : listener_(listener), gate_(gate), options_(options), deliver_(std::move(deliver)), in_flight_(in_flight) {
    thread_ = std::thread([this] { run(); });
}

FrameReader::~FrameReader() {
    finish([] {});
}

void FrameReader::finish(const std::function<void()>& stopped_accepting) {
    if (!thread_.joinable()) return;
    stopped_accepting_ = stopped_accepting;
    finishing_ = true;  // after the callback: the thread reads it once it sees this
    thread_.join();
}

void FrameReader::run() {
    ReadingLoop(listener_, gate_, options_, in_flight_, deliver_).run(finishing_, stopped_accepting_);
}

}  // namespace kiv
