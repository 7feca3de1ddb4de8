#include "wait_progress.h"

#include <chrono>
#include <iostream>

#include "platform/console.h"

namespace kiv::owl_cli {
namespace {

// Back to the start of the line, and the line emptied (a Windows console reads it too).
constexpr std::string_view kClearLine = "\r\x1b[K";

}  // namespace

WaitProgress::WaitProgress(std::ostream& err, std::string what) : err_(err), what_(std::move(what)) {
    if (&err != &std::cerr || !stderr_is_terminal()) return;
    draw(0);  // at once: the wait is shown from its start, and a wait that ends at once clears it
    thread_ = std::thread([this] {
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        for (long seconds = 1; !ended_.wait_until(lock, start + std::chrono::seconds(seconds), [this] { return done_; });
             ++seconds) {
            draw(seconds);
        }
    });
}

WaitProgress::~WaitProgress() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
    thread_.join();
    err_ << kClearLine;
    err_.flush();
}

void WaitProgress::draw(long seconds) {
    err_ << kClearLine << what_ << " (" << seconds << " s)";
    err_.flush();
}

}  // namespace kiv::owl_cli
