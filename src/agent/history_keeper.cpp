#include "agent/history_keeper.h"

#include <utility>
#include <vector>

#include "store/history.h"

namespace kiv {
namespace {

// What may wait to be written: beyond it, the history misses messages rather than hold their
// bodies (a listener takes frames of up to 16 MiB).
constexpr std::size_t kMostQueued = 4096;
constexpr std::size_t kMostQueuedBytes = std::size_t{64} << 20;

}  // namespace

HistoryKeeper::HistoryKeeper(const std::filesystem::path& perch) : perch_(perch) {
    thread_ = std::thread([this] { run(); });
}

HistoryKeeper::~HistoryKeeper() {
    finish();
}

void HistoryKeeper::keep(std::shared_ptr<const ReceivedMessage> message) {
    {
        std::lock_guard lock(mutex_);
        const std::size_t bytes = message->body.size() + message->from.size();
        if (queue_.size() >= kMostQueued || queued_bytes_ + bytes > kMostQueuedBytes) return;
        queued_bytes_ += bytes;
        queue_.push_back(std::move(message));
    }
    changed_.notify_all();
}

void HistoryKeeper::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HistoryKeeper::run() {
    for (;;) {
        std::deque<std::shared_ptr<const ReceivedMessage>> taken;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
            if (queue_.empty()) return;  // finishing, and everything written
            taken.swap(queue_);
            queued_bytes_ = 0;
        }
        std::vector<KeptMessage> rows;
        rows.reserve(taken.size());
        for (const auto& message : taken) rows.push_back({message->from, message->body, message->received});
        (void)store_history(perch_, rows);
    }
}

}  // namespace kiv
