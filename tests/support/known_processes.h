#pragma once

// Process ids with a known fate, shared by every test of the program: starting processes is slow
// under wine, so each is started once.

#include <cstdint>
#include <string>

#include "platform/process.h"
#include "support/child_process.h"

namespace kiv::testing {

// A sleeper that runs until the test program ends (it is ended then).
inline std::uint32_t running_pid() {
    static ChildProcess running(sleeper_program(), {"600"});
    return running.pid();
}

// A process that has ended and been reaped, so its id names no process. The id is tested again on
// every call: a system may give a freed id to a later process (wine does so soon), and a new ended
// process replaces it then.
inline std::uint32_t ended_pid() {
    static std::uint32_t pid = 0;
    if (pid == 0 || process_alive(pid)) {
        ChildProcess ended(sleeper_program(), {"0"});
        ended.wait();
        pid = ended.pid();
    }
    return pid;
}

}  // namespace kiv::testing
