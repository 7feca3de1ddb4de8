#pragma once

// A test with a kiv home of its own: a temporary directory named by KIV_HOME for the test's
// lifetime, and helpers to fill its owlery as agents would.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "store/perch_discovery.h"
#include "store/registry.h"
#include "support/scoped_env.h"
#include "support/sqlite_probe.h"
#include "support/temp_dir.h"

namespace kiv::testing {

// The home the test's environment names (its KIV_HOME), as a program finds it at its edge.
inline Home env_home() {
    return home_from_environment();
}

// The test's home with time limits short enough that a test does not wait out a production limit
// it is not about: an ending listener's door stays open 50 ms after it withdraws, not 2.5 s.
inline Home quick_home() {
    Home home = env_home();
    home.limits.withdraw_grace = std::chrono::milliseconds(50);
    return home;
}

// One scan of that home's owlery, as the doctor's run takes it: once it has made the owlery.
inline OwleryScan owlery_scan() {
    (void)owlery_dir();
    return OwleryScan::take(env_home());
}

class HomeTest : public ::testing::Test {
protected:
    TempDir temp_;
    ScopedEnv env_{{"KIV_HOME", path_to_utf8(temp_.path())}};

    std::filesystem::path home() const { return temp_.path(); }
    std::filesystem::path owlery() const { return temp_.path() / "owlery"; }

    // Adds a registry row as a listening agent does.
    void register_agent(const std::string& id, const std::string& address, std::uint32_t pid) {
        std::filesystem::create_directories(owlery());
        ASSERT_TRUE(open_registry(owlery()));
        SqliteProbe probe(owlery() / ".registry");
        probe.exec("INSERT INTO agents (id, address, pid, started) VALUES ('" + id + "', '" + address + "', " +
                   std::to_string(pid) + ", 'now')");
    }

    std::vector<std::string> registry_ids() {
        SqliteProbe probe(owlery() / ".registry");
        return probe.rows("SELECT id FROM agents ORDER BY id");
    }

    // The messages in a perch's spool as "from_id|body", in order of arrival.
    std::vector<std::string> spooled(const std::filesystem::path& perch) {
        if (!std::filesystem::exists(perch / "spool.db")) return {};
        SqliteProbe probe(perch / "spool.db");
        return probe.rows("SELECT from_id, body FROM messages ORDER BY id");
    }
};

}  // namespace kiv::testing
