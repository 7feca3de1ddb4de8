#include "bridge/bridge_door.h"

#include <array>

#include "kiv/listen.h"
#include "platform/socket_address.h"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// How often the acceptor looks whether it must stop.
constexpr std::chrono::milliseconds kAcceptPoll{200};
// How long a request may take to arrive: its line at once, its text as fast as loopback carries it.
constexpr std::chrono::seconds kLineTimeout{5};
constexpr std::chrono::seconds kTextTimeout{30};
// How long the answer may take to be taken.
constexpr std::chrono::seconds kAnswerWriteTimeout{5};

// Reads until `wanted` bytes are in `bytes` or, with `line`, a line feed is; false when the peer
// closes, fails, is too slow or sends more than `limit` bytes.
bool read_into(TcpConnection& connection, std::string& bytes, std::size_t limit, bool line, std::size_t wanted,
               Clock::time_point deadline) {
    std::array<char, 64 * 1024> buffer{};
    while (line ? bytes.find('\n') == std::string::npos : bytes.size() < wanted) {
        if (bytes.size() > limit) return false;
        const std::size_t room = line ? buffer.size() : std::min(buffer.size(), wanted - bytes.size());
        const auto got = connection.read_some(std::span<char>(buffer.data(), room), deadline);
        if (!got || !*got || **got == 0) return false;
        bytes.append(buffer.data(), **got);
    }
    return true;
}

}  // namespace

std::expected<std::unique_ptr<BridgeDoor>, std::string> BridgeDoor::open(BridgeDoorHandler handler,
                                                                        PeerGate::Report report) {
    auto address = parse_socket_address("127.0.0.1:0");
    auto listener = TcpListener::open(*address);
    if (!listener) return std::unexpected("cannot listen on loopback: " + listener.error());
    return std::unique_ptr<BridgeDoor>(new BridgeDoor(std::move(*listener), std::move(handler), std::move(report)));
}

BridgeDoor::BridgeDoor(TcpListener listener, BridgeDoorHandler handler, PeerGate::Report report)
    : listener_(std::move(listener)), handler_(std::move(handler)), gate_("the bridge's door", std::move(report)) {
    acceptor_ = std::jthread([this] { accept_loop(); });
}

BridgeDoor::~BridgeDoor() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    const std::lock_guard lock(threads_mutex_);
    threads_.clear();  // joins each
}

std::string BridgeDoor::address() const {
    return format_socket_address(listener_.address());
}

void BridgeDoor::accept_loop() {
    while (!stopping_) {
        {
            // Full: what comes meanwhile waits in the system's queue of the listener (as long as its
            // backlog), each sender waiting for its answer, until a request being served is done.
            std::unique_lock lock(slots_mutex_);
            if (!slot_freed_.wait_for(lock, kAcceptPoll, [&] { return serving_ < kBridgeDoorConnections; })) continue;
        }
        auto next = listener_.accept(Clock::now() + kAcceptPoll);
        if (!next) {
            std::this_thread::sleep_for(kAcceptPoll);  // an accept that fails at once must not spin
            continue;
        }
        if (!*next) continue;
        // Its clients wait for their answer: one whose account cannot be told is no client of ours.
        if (gate_.judge(**next) != PeerVerdict::Admit) {
            (*next)->reset();
            continue;
        }
        ++serving_;
        const std::lock_guard lock(threads_mutex_);
        std::erase_if(threads_, [](const Served& served) { return served.done->load(); });  // joins them
        auto done = std::make_shared<std::atomic<bool>>(false);
        threads_.push_back({done, std::jthread([this, done, connection = std::move(**next)]() mutable {
                                serve(std::move(connection));
                                {
                                    const std::lock_guard slots(slots_mutex_);
                                    --serving_;
                                }
                                slot_freed_.notify_all();
                                *done = true;
                            })});
    }
}

void BridgeDoor::serve(TcpConnection connection) {
    std::string bytes;
    if (!read_into(connection, bytes, BRIDGE_REQUEST_LINE_LIMIT, true, 0, Clock::now() + kLineTimeout)) {
        connection.reset();
        return;
    }
    const std::size_t end = bytes.find('\n');
    if (end > BRIDGE_REQUEST_LINE_LIMIT) {
        connection.reset();
        return;
    }
    const auto request = parse_bridge_request(std::string_view(bytes).substr(0, end));
    std::string answer;
    if (!request) {
        answer = bridge_error_answer(request.error());
    } else {
        const std::size_t length = request->send ? request->send->length : 0;
        if (length > DEFAULT_MAX_FRAME) {
            answer = bridge_error_answer("the message is longer than a frame may be (" + std::to_string(DEFAULT_MAX_FRAME) +
                                         " bytes)");
        } else {
            std::string text = bytes.substr(end + 1);
            if (text.size() > length ||
                !read_into(connection, text, length, false, length, Clock::now() + kTextTimeout)) {
                connection.reset();
                return;
            }
            answer = handler_(*request, text);
        }
    }
    (void)connection.write_all(answer, Clock::now() + kAnswerWriteTimeout);
}

}  // namespace kiv
