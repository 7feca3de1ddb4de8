#include "agent/frame_reader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <optional>
#include <utility>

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
    const std::size_t limit = std::max<std::size_t>(options_.max_in_flight, options_.max_frame);
    std::list<Reading> readings;
    bool accepting = true;
    SocketPoll poll;
    std::vector<char> chunk(kReadChunk);

    auto admit = [&](Reading& reading) {
        // Alone, a frame is always read: the limit is at least the largest frame.
        const std::size_t charge = std::max<std::size_t>(*reading.length, kLeastCharge);
        std::size_t held = in_flight_.load();
        do {
            if (held != 0 && held + charge > limit) return;
        } while (!in_flight_.compare_exchange_weak(held, held + charge));
        reading.charge = charge;
        // The whole length is asked for at once but touched only as bytes arrive: a peer that
        // announces much and sends little costs the system almost nothing.
        reading.text.reserve(*reading.length);
    };
    auto drop = [&](std::list<Reading>::iterator it) {
        in_flight_ -= it->charge;
        it->connection.reset();  // nothing half-delivered: a sender still writing gets an error
        return readings.erase(it);
    };
    // Reads what the connection has; Whole once its frame is complete.
    auto read_more = [&](Reading& reading) -> Progress {
        for (;;) {
            if (reading.length && !reading.admitted()) return Progress::More;
            if (reading.length && reading.text.size() == *reading.length) return Progress::Whole;
            std::span<char> into;
            if (!reading.length) {
                into = std::span<char>(reading.header).subspan(reading.header_got);
            } else {
                into = std::span<char>(chunk.data(), std::min(chunk.size(), *reading.length - reading.text.size()));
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
            reading.length = length;  // admitted in order of arrival, below, when there is room
        }
    };
    // An accept that fails (out of descriptors, say) leaves the listening socket readable: it is
    // left unwatched for a while rather than polled in a tight loop.
    Clock::time_point accept_again = Clock::now();
    auto take_waiting_connections = [&](bool all) {
        while (all || readings.size() < options_.max_connections) {
            auto next = listener_.accept(Clock::now());
            if (!next) accept_again = Clock::now() + kTick;
            if (!next || !*next) return;
            // Judged before a byte is read: the account is asked of the system while the sender is
            // still connected, which a sender waiting for its acknowledgement always is.
            const PeerVerdict verdict = gate_.judge(**next);
            if (verdict == PeerVerdict::Refuse) {
                (*next)->reset();
                continue;
            }
            readings.emplace_back(std::move(**next), Clock::now() + options_.frame_timeout).held = verdict == PeerVerdict::Hold;
        }
    };

    for (;;) {
        if (accepting && finishing_) {
            // Every connection still waiting is taken before the socket closes, which would reset
            // them; a sender that waits for no acknowledgement counts its written frame delivered.
            take_waiting_connections(true);
            stopped_accepting_();
            accepting = false;
        }
        if (!accepting && readings.empty()) return;

        // Reads what the connection has and hands its frame on once whole; the next reading.
        auto advance = [&](std::list<Reading>::iterator it) {
            const Progress progress = read_more(*it);
            if (progress == Progress::Dropped) return drop(it);
            if (progress == Progress::More) return std::next(it);
            ArrivedFrame frame{std::move(it->connection), std::move(it->text), it->charge, it->held};
            if (frame.held) frame.peer = peer_address_text(frame.connection);
            it = readings.erase(it);
            deliver_(std::move(frame));
            return it;
        };

        // Room is given in order of arrival: once one frame waits for it, the later ones wait behind
        // it, so that a stream of small frames cannot keep a large one out until its limit. A frame
        // given room now reads at once what has arrived already (all of it, for an empty frame).
        bool waiting_for_room = false;
        for (auto it = readings.begin(); it != readings.end();) {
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

        auto wake = Clock::now() + kTick;
        poll.clear();
        std::vector<std::pair<std::size_t, std::list<Reading>::iterator>> watched;
        const bool may_accept = accepting && readings.size() < options_.max_connections && Clock::now() >= accept_again;
        const std::size_t listener_index = may_accept ? poll.watch(listener_) : SIZE_MAX;
        if (accepting && !may_accept) wake = std::min(wake, accept_again);
        for (auto it = readings.begin(); it != readings.end(); ++it) {
            wake = std::min(wake, it->deadline);
            if (it->length && !it->admitted()) continue;  // unread until it has room
            watched.emplace_back(poll.watch(it->connection), it);
        }
        if (waiting_for_room) wake = std::min(wake, Clock::now() + kTickWhileWaitingForRoom);
        if (!poll.wait(wake)) {
            std::this_thread::sleep_for(kTickWhileWaitingForRoom);  // a poll that fails at once must not spin
            continue;
        }

        for (const auto& [index, it] : watched) {
            if (poll.ready(index)) advance(it);
        }
        const auto now = Clock::now();
        for (auto it = readings.begin(); it != readings.end();) {
            it = it->deadline <= now ? drop(it) : std::next(it);
        }
        if (listener_index != SIZE_MAX && poll.ready(listener_index)) take_waiting_connections(false);
    }
}

}  // namespace kiv
