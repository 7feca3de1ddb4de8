#pragma once

// The deliveries of the messages a bridge took for this home: concurrent across agents, in order for
// each, so that an agent that is slow or hung (each of its messages waits out the send's limits)
// delays only its own messages. A fixed number of threads serve the agents in turn: one agent's work
// is done by one thread at a time, in the order it was added, and another agent's meanwhile by
// another thread. The queue also counts what it holds (messages and bytes), which the bridge keeps
// under a bound by fetching only while there is room.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv {

class DeliveryQueue {
public:
    using Work = std::function<void()>;

    explicit DeliveryQueue(std::size_t threads);
    // Finishes the work under way, and hands what still waits to its `dropped` instead.
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Queues `work` for `agent`, after the agent's work added before; `bytes` count against the room
    // until it is done. `dropped` is called instead of `work` should the queue end first.
    void add(const std::string& agent, std::size_t bytes, Work work, Work dropped);

    // Waits at most `limit` until the queue holds at most `messages` works and `bytes` bytes; whether
    // it does.
    bool wait_for_room(std::size_t messages, std::size_t bytes, std::chrono::milliseconds limit);
    // Waits at most `limit` until every work added is done.
    bool wait_until_idle(std::chrono::milliseconds limit);

private:
    struct Item {
        std::size_t bytes;
        Work work;
        Work dropped;
    };
    struct Agent {
        std::deque<Item> items;
        bool busy = false;  // a thread does its front item now
    };

    void serve();

    std::mutex mutex_;
    std::condition_variable work_ready_;  // an agent waits in ready_, or the queue ends
    std::condition_variable room_;        // a work is done
    std::map<std::string, Agent> agents_;
    std::deque<std::string> ready_;  // agents with work and no thread on it, in the order they became so
    std::size_t held_ = 0;           // works added and not done
    std::size_t held_bytes_ = 0;
    bool ending_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace kiv
