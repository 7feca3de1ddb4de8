#include "support/background_process.h"

#include <algorithm>
#include <thread>

#include "support/files.h"

namespace kiv::testing {

std::string BackgroundProcess::out() const {
    return read_file_text(streams_.path() / "out");
}

std::string BackgroundProcess::err() const {
    return read_file_text(streams_.path() / "err");
}

bool BackgroundProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline || wait_for_exit(std::chrono::milliseconds(0))) {
            return err().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool BackgroundProcess::wait_for_out_lines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = out();
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kiv::testing
