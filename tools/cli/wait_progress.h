#pragma once

// While a command waits (a ring for its answer, an inbox or a listener for a message), a line on a
// terminal's standard error that says what it waits for and for how long, redrawn every second and
// cleared when the wait ends. Nothing at all when standard error is no terminal: a script or a pipe
// sees what it always saw.

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace kiv::owl_cli {

class WaitProgress {
public:
    // `what` is shown as it is given ("waiting for scout's answer"): the caller shows ids safely.
    // Drawn only when `err` is this process's standard error and that is a terminal.
    WaitProgress(std::ostream& err, std::string what);
    ~WaitProgress();  // clears the line
    WaitProgress(const WaitProgress&) = delete;
    WaitProgress& operator=(const WaitProgress&) = delete;

    // Whether the line is drawn (standard error is a terminal).
    bool shown() const { return thread_.joinable(); }

private:
    void draw(long seconds);

    std::ostream& err_;
    const std::string what_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kiv::owl_cli
