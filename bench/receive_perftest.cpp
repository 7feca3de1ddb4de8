// Benchmarks of the receiving side: messages per second through a listening perch from four sending
// threads, the latency of one send to its hand-over, and ring round trips against an in-process
// responder, each beside a floor measured in the same run: the same frames over raw loopback
// connections (connect, write, close) to a plain reader (for a ring, two such deliveries, there and
// back). Run through scripts/bench, which adds the figures to docs/performance.md.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery.h"
#include "delivery/frame.h"
#include "kiv/listen.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/path_text.h"

namespace kiv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr int kMessagesPerSender = 250;

// Counts hand-overs and lets a caller wait for a number of them.
class Counter {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    void wait_for(std::int64_t total) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= total; });
    }
    std::int64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t count_ = 0;
};

// A home of its own with one listening perch whose sink counts and, as a responder, answers.
class Listening {
public:
    explicit Listening(bool answers = false, bool check_peers = true) {
        set_env_var("KIV_HOME", path_to_utf8(home_).value());
        auto hold = PerchHold::hold({.id = "bench"});
        if (!hold) throw std::runtime_error(hold.error().message);
        hold_.emplace(std::move(*hold));
        loop_ = std::thread([this, answers, check_peers] {
            ListenOptions options;
            options.check_peers = check_peers;
            run_listener(
                *hold_,
                [this, answers](const ReceivedMessage& message) {
                    if (answers) (void)send_result(message.from, "bench", message.body);
                    counter_.add();
                    return true;
                },
                [this] { return stop_.load(); }, options);
        });
    }
    ~Listening() {
        stop_ = true;
        loop_.join();
        hold_->release();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }
    Counter& counter() { return counter_; }

private:
    fs::path home_ = fs::temp_directory_path() / ("kiv-bench-listen-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::optional<PerchHold> hold_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    Counter counter_;
};

// The floor: a plain reader of frames on its own listening socket.
class RawReader {
public:
    RawReader() : listener_(TcpListener::open(loopback_port_zero()).value()) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                auto next = listener_.accept(Clock::now() + 50ms);
                if (!next || !*next) continue;
                if (read_frame(**next, DEFAULT_MAX_FRAME, Clock::now() + 5s)) counter_.add();
            }
        });
    }
    ~RawReader() {
        stop_ = true;
        thread_.join();
    }
    const SocketAddress& address() const { return listener_.address(); }
    Counter& counter() { return counter_; }

private:
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    Counter counter_;
};

void raw_send(const SocketAddress& address, const std::string& frame) {
    auto connection = connect_tcp(address, 2s);
    if (connection) (void)connection->write_all(frame, Clock::now() + 2s);
}

// Four threads each send their share; the time runs until the last message is handed over.
template <typename SendOne>
void four_senders(benchmark::State& state, Counter& counter, SendOne send_one) {
    std::int64_t expected = counter.count();
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kMessagesPerSender; ++i) send_one(s, i);
            });
        }
        for (std::thread& sender : senders) sender.join();
        expected += kSenders * kMessagesPerSender;
        counter.wait_for(expected);
    }
    state.SetItemsProcessed(state.iterations() * kSenders * kMessagesPerSender);
}

void listener_throughput(benchmark::State& state) {
    Listening listening;
    four_senders(state, listening.counter(), [](int s, int i) {
        (void)send_result("bench", "s" + std::to_string(s), "message " + std::to_string(i));
    });
}

void listener_throughput_floor(benchmark::State& state) {
    RawReader reader;
    const std::string frame = message_frame("s0", "message 0").value();
    four_senders(state, reader.counter(), [&](int, int) { raw_send(reader.address(), frame); });
}

void listener_latency(benchmark::State& state) {
    Listening listening;
    std::int64_t expected = listening.counter().count();
    for (auto _ : state) {
        (void)send_result("bench", "s", "one");
        listening.counter().wait_for(++expected);
    }
}

// The same without asking the system whose each connection is: what the check costs.
void listener_latency_unchecked(benchmark::State& state) {
    Listening listening(false, false);
    std::int64_t expected = listening.counter().count();
    for (auto _ : state) {
        (void)send_result("bench", "s", "one");
        listening.counter().wait_for(++expected);
    }
}

void listener_latency_floor(benchmark::State& state) {
    RawReader reader;
    const std::string frame = message_frame("s", "one").value();
    std::int64_t expected = 0;
    for (auto _ : state) {
        raw_send(reader.address(), frame);
        reader.counter().wait_for(++expected);
    }
}

void ring_round_trip(benchmark::State& state) {
    Listening responder(true);
    for (auto _ : state) {
        const auto answer = ring_result("bench", "asker", "ping", 10s);
        if (!answer || answer->status != RingStatus::SentAndReplied) state.SkipWithError("no answer");
    }
    state.SetItemsProcessed(state.iterations());
}

// There and back over raw connections, each to a plain reader.
void ring_round_trip_floor(benchmark::State& state) {
    RawReader there;
    RawReader back;
    const std::string question = message_frame("asker", "ping").value();
    const std::string answer = message_frame("bench", "ping").value();
    std::int64_t expected = 0;
    for (auto _ : state) {
        ++expected;
        raw_send(there.address(), question);
        there.counter().wait_for(expected);
        raw_send(back.address(), answer);
        back.counter().wait_for(expected);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(listener_throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(listener_throughput_floor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(listener_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(listener_latency_unchecked)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(listener_latency_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ring_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ring_round_trip_floor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kiv::bench

BENCHMARK_MAIN();
