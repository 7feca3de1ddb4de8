#include "delivery/peer_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/perch_hold_access.h"
#include "delivery/frame.h"
#include "kiv/listen.h"
#include "kiv/retry.h"
#include "platform/net.h"
#include "platform/peer_owner.h"
#include "platform/socket_address.h"
#include "store/held_frames.h"
#include "support/case_name.h"
#include "support/home_fixture.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lines a door told, kept for the test to look at and wait for.
class ToldLines {
public:
    PeerGate::Report report() {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Waits, at most `limit`, for a line holding `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const std::string& line : lines_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A sender of the kind that waits for no answer: it connects, writes its frame and closes at once.
void send_and_close_at_once(const SocketAddress& to, const std::string& from, const std::string& text) {
    auto connection = connect_tcp(to, 5s);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->write_all(message_frame(from, text).value(), Clock::now() + 5s));
}

struct PeerGateCase {
    const char* name;
    bool sender_closed_first;  // the sender had closed its end before the door judged it
    bool checking;
    PeerVerdict where_the_system_tells;
};

class PeerGateJudges : public ::testing::TestWithParam<PeerGateCase> {};

// Our own connections are admitted; one whose sender had closed first is held, since its account is
// lost with its socket. Where the system cannot tell any connection's account (wine), the door takes
// everything and says so once.
TEST_P(PeerGateJudges, ConnectionsOfThisProcess) {
    const PeerGateCase& c = GetParam();
    ToldLines told;
    PeerGate gate("the door", told.report(), c.checking);
    auto listener = TcpListener::open(loopback_port_zero());
    ASSERT_TRUE(listener) << listener.error();
    for (int round = 0; round < 2; ++round) {
        std::optional<TcpConnection> open_sender;
        if (c.sender_closed_first) {
            send_and_close_at_once(listener->address(), "boss", "hello");
        } else {
            auto connected = connect_tcp(listener->address(), 5s);
            ASSERT_TRUE(connected) << connected.error();
            open_sender.emplace(std::move(*connected));
        }
        auto accepted = listener->accept(Clock::now() + 10s);
        ASSERT_TRUE(accepted && *accepted);
        const bool tells = peer_owner_support().works;
        EXPECT_EQ(gate.judge(**accepted), tells || !c.checking ? c.where_the_system_tells : PeerVerdict::Admit)
            << "round " << round << "; the system tells: " << tells << " " << peer_owner_support().detail;
    }
    EXPECT_EQ(gate.refused(), 0u);
    const auto lines = told.lines();
    if (!c.checking || peer_owner_support().works) {
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("the door takes connections without knowing their account: ", 0), 0u) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, PeerGateJudges,
    ::testing::Values(PeerGateCase{"SenderStillConnected", false, true, PeerVerdict::Admit},
                      PeerGateCase{"SenderClosedFirst", true, true, PeerVerdict::Hold},
                      PeerGateCase{"UncheckedDoor", true, false, PeerVerdict::Admit}),
    testing::CaseName());

class HeldAside : public testing::HomeTest {};

// A listener holds aside the message of a sender that closed before its account could be told: not
// handed over, not among the waiting messages, told; `owl retry` takes it in, and the listener hands
// it over then.
TEST_F(HeldAside, AMessageWhoseSendersAccountIsLostWaitsForRetry) {
    if (!peer_owner_support().works) GTEST_SKIP() << "this system cannot tell who connects: " << peer_owner_support().detail;
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    // Sent while nobody accepts yet: the sender has closed by the time the listener looks.
    send_and_close_at_once(PerchHoldAccess::listener(*hold)->address(), "boss", "sent and gone");

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> handed;
    ToldLines told;
    ListenOptions options;
    options.report_door = told.report();
    std::atomic<bool> stop{false};
    std::thread listening([&] {
        (void)run_listener(*hold, [&](const ReceivedMessage& message) {
            {
                std::lock_guard lock(mutex);
                handed.push_back(message.from + ": " + message.body);
            }
            changed.notify_all();
            return true;
        }, [&] { return stop.load(); }, options);
    });
    EXPECT_TRUE(told.wait_for("held a message from 'boss' aside, unread: its sender (from 127.0.0.1:"))
        << ::testing::PrintToString(told.lines());
    EXPECT_EQ(held_frame_count(hold->perch()), 1);
    EXPECT_TRUE(spooled(hold->perch()).empty());
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(handed.empty());
    }

    const auto retried = retry_parked("scout");
    ASSERT_TRUE(retried) << retried.error();
    ASSERT_EQ(retried->retried.size(), 1u);
    EXPECT_EQ(retried->retried[0].messages, 1);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return !handed.empty(); }));
        EXPECT_EQ(handed, std::vector<std::string>{"boss: sent and gone"});
    }
    EXPECT_EQ(held_frame_count(hold->perch()), 0);
    stop = true;
    listening.join();
    hold->release();
}

}  // namespace
}  // namespace kiv
