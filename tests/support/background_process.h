#pragma once

// A program run in the background for end-to-end tests (a listening owl, a responder): its standard
// output and error go to files the test reads while it runs, and every wait on it is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::testing {

class BackgroundProcess {
public:
    // Where its standard output goes: a file the test reads, or a pipe that nobody reads (on POSIX
    // until take_stalled_output()), as a reader that has stopped reading leaves it.
    enum class Output { File, StalledPipe };

    // Starts `program` with `args`, the environment inherited, its standard input reading `input`
    // (none: at its end at once); throws std::runtime_error when it cannot be started.
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                      Output output = Output::File, const std::optional<std::filesystem::path>& input = std::nullopt);
    // Ends the process if it still runs (without warning) and reaps it.
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    std::uint32_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

    // Waits until standard error holds `text`, at most `limit`; false when it did not come (or the
    // process ended first).
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until standard output holds at least `lines` line feeds, at most `limit`.
    bool wait_for_out_lines(std::size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Ends the process without warning (SIGKILL; TerminateProcess on Windows).
    void kill();
    // What is in the stalled pipe now, read without waiting.
    std::string take_stalled_output();
#ifndef _WIN32
    // Sends a signal (SIGINT, SIGTERM, SIGHUP).
    void signal(int number);
#endif
    // The exit code once the process has ended, waiting at most `limit`; absent when it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    TempDir streams_;
    std::uint32_t pid_ = 0;
    void* handle_ = nullptr;  // the process handle on Windows
    std::optional<int> exit_code_;
    int stalled_output_ = -1;  // the read end of the stalled pipe (POSIX)
    void* stalled_pipe_ = nullptr;  // the read end of the stalled pipe (Windows)
};

}  // namespace kiv::testing
