#pragma once

// Stops a listener (SIGSTOP) at a moment it holds no lock on its spool. A listener stopped inside a
// write (its start forgets old history and releases stale claims, its drain claims and marks) holds
// every other writer of the spool out for as long as it stays stopped: true of any process that
// holds SQLite's write lock, and not what a test of a hung agent is about.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/background_process.h"
#include "support/sqlite_probe.h"

namespace kiv::testing {

inline void stop_holding_no_lock(BackgroundProcess& listener, const std::filesystem::path& spool) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 100; ++attempt) {
        listener.signal(SIGSTOP);
        if (std::filesystem::exists(spool)) {
            try {
                SqliteProbe probe(spool, 200ms);
                probe.exec("BEGIN IMMEDIATE");
                probe.exec("ROLLBACK");
                return;
            } catch (const std::runtime_error&) {
            }
        }
        listener.signal(SIGCONT);
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the listener held its spool locked at every try";
}

}  // namespace kiv::testing
