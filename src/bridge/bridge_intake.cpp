#include "bridge/bridge_intake.h"

#include <utility>

namespace kiv {

DeliveryQueue::DeliveryQueue(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

DeliveryQueue::~DeliveryQueue() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_ready_.notify_all();
    threads_.clear();  // joins each, once its work under way is done
    // No thread is left: what still waits is dropped here, in order.
    for (auto& [id, agent] : agents_) {
        for (Item& item : agent.items) {
            if (item.dropped) item.dropped();
        }
    }
}

void DeliveryQueue::add(const std::string& agent, std::size_t bytes, Work work, Work dropped) {
    {
        const std::lock_guard lock(mutex_);
        Agent& queue = agents_[agent];
        queue.items.push_back({bytes, std::move(work), std::move(dropped)});
        ++held_;
        held_bytes_ += bytes;
        if (!queue.busy && queue.items.size() == 1) ready_.push_back(agent);
    }
    work_ready_.notify_one();
}

bool DeliveryQueue::wait_for_room(std::size_t messages, std::size_t bytes, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, limit, [&] { return held_ <= messages && held_bytes_ <= bytes; });
}

bool DeliveryQueue::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, limit, [&] { return held_ == 0; });
}

void DeliveryQueue::serve() {
    std::unique_lock lock(mutex_);
    while (true) {
        work_ready_.wait(lock, [&] { return ending_ || !ready_.empty(); });
        if (ending_) return;
        // An agent is in the map while it is ready, and stays while a thread does its work: only
        // that thread takes it out, and the map's nodes stay where they are meanwhile.
        const auto found = agents_.find(ready_.front());
        ready_.pop_front();
        Agent& agent = found->second;
        agent.busy = true;
        Item item = std::move(agent.items.front());
        agent.items.pop_front();
        lock.unlock();
        item.work();
        lock.lock();
        --held_;
        held_bytes_ -= item.bytes;
        agent.busy = false;
        if (!agent.items.empty()) {
            ready_.push_back(found->first);
            work_ready_.notify_one();
        } else {
            agents_.erase(found);
        }
        room_.notify_all();
    }
}

}  // namespace kiv
