#pragma once

// What kiv_test_responder's "spawn" mode writes to its file: its own pid and its child's, on one line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace kiv::testing {

struct SpawnedPids {
    std::uint32_t program = 0;
    std::uint32_t child = 0;
};

// The two pids once the line is whole; zeros when it was not written within `limit`.
inline SpawnedPids spawned_pids(const std::filesystem::path& file,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!read_file_text(file).ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SpawnedPids pids;
    std::istringstream(read_file_text(file)) >> pids.program >> pids.child;
    return pids;
}

}  // namespace kiv::testing
