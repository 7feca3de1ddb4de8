#include "platform/interrupt.h"

#include <signal.h>

#include <atomic>
#include <iterator>

namespace kiv {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Written by the signal handler, so it must be lock-free.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

struct sigaction previous[std::size(kSignals)];
struct sigaction previous_pipe;

extern "C" void note_interrupt(int) {
    interrupted.store(true);
}

}  // namespace

InterruptWatch::InterruptWatch() {
    interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns with EINTR, so the flag is seen without delay.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
}

InterruptWatch::~InterruptWatch() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
}

bool InterruptWatch::requested() const {
    return interrupted.load();
}

void InterruptWatch::released() {}

}  // namespace kiv
