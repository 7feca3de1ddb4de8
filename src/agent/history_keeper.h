#pragma once

// Writes what the listener handed straight over from a connection into the agent's history, on a
// thread of its own: the intake, which answers senders, never waits for the spool on the history's
// account. What piles up meanwhile is written in one transaction. What cannot be kept (more than
// the queue holds, a spool locked past its wait) is missing from the history only: the message
// itself has reached the agent.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "kiv/outcomes.h"

namespace kiv {

class HistoryKeeper {
public:
    explicit HistoryKeeper(const std::filesystem::path& perch);
    ~HistoryKeeper();  // finishes
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    void keep(std::shared_ptr<const ReceivedMessage> message);
    // Writes what is queued, then ends the thread.
    void finish();

private:
    void run();

    const std::filesystem::path perch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const ReceivedMessage>> queue_;
    std::size_t queued_bytes_ = 0;
    bool finishing_ = false;
    std::thread thread_;
};

}  // namespace kiv
