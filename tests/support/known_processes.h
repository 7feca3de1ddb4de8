#pragma once

// Process ids with a known fate, shared by every test of the program: starting processes is slow
// under wine, so each is started once.

#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace kiv::testing {

// A sleeper that runs until the test program ends (it is ended then).
inline std::uint32_t running_pid() {
    static ChildProcess running(sleeper_program(), {"600"});
    return running.pid();
}

// A process that has ended and been reaped, so its id names no process.
inline std::uint32_t ended_pid() {
    static const std::uint32_t pid = [] {
        ChildProcess ended(sleeper_program(), {"0"});
        ended.wait();
        return ended.pid();
    }();
    return pid;
}

}  // namespace kiv::testing
