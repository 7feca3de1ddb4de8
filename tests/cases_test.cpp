// The verification cases run here against homes the tests prepare: a fresh one, and one holding
// perches in every state, so that the cases are known to pass whatever the user's home holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cases/result_variants.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"
#include "support/tcp_server.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

class Cases : public testing::HomeTest {
protected:
    // Runs every case of the table; a failing case fails this test with the case's own message.
    void run_every_case() {
        for (const cases::Case& entry : cases::result_variants()) {
            SCOPED_TRACE(entry.name);
            entry.run();
        }
        EXPECT_FALSE(fs::exists(owlery() / "test-empty-body-perch"));
    }
};

TEST_F(Cases, PassOnAFreshHome) {
    fs::remove_all(home());
    run_every_case();
}

TEST_F(Cases, PassOnAHomeWithPerchesInEveryState) {
    const std::string alive = std::to_string(testing::running_pid());
    const std::string dead = std::to_string(testing::ended_pid());
    for (const char* state : {"listener", "capsule", "live", "psyche", "spine", "touch", "working"}) {
        make_perch(owlery() / (std::string(state) + "-alive"), info_text(alive, state), true);
        make_perch(owlery() / (std::string(state) + "-dead"), info_text(dead, state), true);
        make_perch(owlery() / (std::string(state) + "-resting"), info_text(dead, state));
    }
    make_perch(owlery() / "boss" / "nested" / "boss-w1", info_text(alive), true);
    make_perch(owlery() / "boss" / "nested" / "boss-psyche", info_text(dead, "psyche"), true);
    make_perch(owlery() / "ready-no-info", "", true);
    make_perch(owlery() / "broken-info", "{\"owl_id\":", true);
    testing::TcpServer listener(testing::TcpServer::Mode::Recording);
    register_agent("listener-alive", listener.address(), testing::running_pid());
    register_agent("gone", testing::refusing_address(), testing::ended_pid());

    run_every_case();
}

}  // namespace
}  // namespace kiv
