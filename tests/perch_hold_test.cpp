#include "kiv/listen.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_discovery.h"
#include "store/registry.h"
#include "store/spool.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

class Hold : public testing::HomeTest {
protected:
    std::vector<std::string> registry_rows() {
        testing::SqliteProbe probe(owlery() / ".registry");
        return probe.rows("SELECT id, address, pid, started FROM agents ORDER BY id");
    }
};

TEST_F(Hold, WritesTheFilesTheSendingSideReads) {
    auto hold = PerchHold::hold({.id = "scout", .state = AgentState::Live, .parent_pid = 77u});
    ASSERT_TRUE(hold) << hold.error();
    const fs::path perch = owlery() / "scout";
    EXPECT_EQ(hold->perch(), perch);
    EXPECT_TRUE(fs::is_regular_file(perch / "ready"));

    // The info file: exactly the keys an agent writes, in their order, valid for every reader.
    const auto info = nlohmann::ordered_json::parse(testing::read_file_text(perch / "info.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    // "frame_ack" and "start_mark" last: the readers of the format skip them; our senders wait for
    // the acknowledgement, and stop tells this process from a later one given its id.
    EXPECT_EQ(keys, (std::vector<std::string>{"owl_id", "started", "mode", "pid", "session_id", "state", "parent_pid",
                                              "cwd", "frame_ack", "start_mark"}));
    EXPECT_EQ(info["frame_ack"], 1);
    EXPECT_EQ(info["start_mark"], process_start_mark(current_process_id()).value());
    EXPECT_EQ(info["owl_id"], "scout");
    EXPECT_EQ(info["mode"], "listen");
    EXPECT_EQ(info["pid"], current_process_id());
    EXPECT_EQ(info["state"], "live");
    EXPECT_EQ(info["parent_pid"], 77);
    EXPECT_EQ(info["session_id"].get<std::string>().size(), 32u);
    EXPECT_EQ(info["started"].get<std::string>().size(), 20u);  // 2026-12-16T02:25:07Z
    EXPECT_TRUE(info["started"].get<std::string>().ends_with("Z"));
    const auto parsed = read_info_json(perch);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frame_ack, 1u);
    EXPECT_TRUE(perch_is_live(perch));

    // The registry row, in the exact schema, with the address listened on.
    EXPECT_EQ(registry_address(owlery(), "scout"), hold->address_text());
    EXPECT_TRUE(hold->address_text().starts_with("127.0.0.1:"));
    EXPECT_EQ(registry_rows(), std::vector<std::string>{"scout|" + hold->address_text() + "|" +
                                                        std::to_string(current_process_id()) + "|" +
                                                        info["started"].get<std::string>()});
    testing::SqliteProbe probe(owlery() / ".registry");
    std::string schema(REGISTRY_SCHEMA);
    schema.erase(schema.find(" IF NOT EXISTS"), 14);  // SQLite keeps the statement without it
    EXPECT_EQ(probe.value("SELECT sql FROM sqlite_master WHERE name = 'agents'"), schema);
}

TEST_F(Hold, ReleaseKeepsTheInfoFileAndTheSpoolAndTakesBackTheRest) {
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    ASSERT_TRUE(insert_message(owlery() / "scout", "boss", "while away"));
    const std::string info = testing::read_file_text(owlery() / "scout" / "info.json");
    hold->release();
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
    EXPECT_TRUE(registry_rows().empty());
    EXPECT_EQ(testing::read_file_text(owlery() / "scout" / "info.json"), info);
    EXPECT_EQ(spooled(owlery() / "scout"), std::vector<std::string>{"boss|while away"});
    hold->release();  // twice is harmless
}

// Another process of the same id registered since: its row is not ours to remove.
TEST_F(Hold, ReleaseLeavesARowThatNamesAnotherProcess) {
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    testing::SqliteProbe(owlery() / ".registry")
        .exec("UPDATE agents SET pid = " + std::to_string(testing::running_pid()) + " WHERE id = 'scout'");
    hold->release();
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"scout"});
}

#ifndef _WIN32
// A home taken away under a running agent (its directory removed, and something else in its place
// that no directory can be made in): the hold lets go without making the home again, and without
// throwing, as it must not from the destructor that releases it. (Windows keeps an open perch from
// being removed.)
TEST_F(Hold, ReleaseAfterTheHomeWentAwayMakesNothingAndThrowsNothing) {
    const fs::path gone = home() / "gone";
    testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(gone).value()}};
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    fs::remove_all(gone);
    testing::write_file(gone, "not a directory");
    EXPECT_NO_THROW(hold->release());
    EXPECT_TRUE(fs::is_regular_file(gone));
}
#endif

// The one rule for the ids of agents kiv starts, and the flat perches and states a hold takes.
TEST_F(Hold, IdRuleFlatPerchesAndListeningStates) {
    const std::string rule =
        "an agent id is letters, digits, \".\", \"_\" and \"-\", at most 64 bytes, not starting with \"-\" or "
        "\".\", not ending with \".\", and not a device name (CON, NUL, COM1...)";
    struct Row {
        HoldOptions options;
        std::string error;  // empty: taken
    };
    const Row rows[] = {
        {{.id = "A.b_c-9"}, ""},
        {{.id = std::string(64, 'x')}, ""},
        {{.id = "con1"}, ""},
        {{.id = "com0"}, ""},
        {{.id = ""}, "invalid id '': " + rule},
        {{.id = "-x"}, "invalid id '-x': " + rule},
        {{.id = ".hidden"}, "invalid id '.hidden': " + rule},
        {{.id = "bad id!"}, "invalid id 'bad id!': " + rule},
        {{.id = std::string(65, 'x')}, "invalid id '" + std::string(65, 'x') + "': " + rule},
        {{.id = "a/b"}, "invalid id 'a/b': " + rule},
        {{.id = ".."}, "invalid id '..': " + rule},
        {{.id = "caf\xC3\xA9"}, "invalid id 'caf\xC3\xA9': " + rule},
        {{.id = "scout\x1b[2J"}, "invalid id 'scout\x1b[2J': " + rule},
        {{.id = "line\nfeed"}, "invalid id 'line\nfeed': " + rule},
        {{.id = "CON"}, "invalid id 'CON': " + rule},
        {{.id = "nul.txt"}, "invalid id 'nul.txt': " + rule},
        {{.id = "Com1"}, "invalid id 'Com1': " + rule},
        {{.id = "scout-w2"},
         "cannot listen as scout-w2: an id that ends in \"-w\" and digits names a worker, whose perch is nested "
         "under its parent's, and send reaches flat perches only; choose an id without that ending"},
        {{.id = "scout-psyche"},
         "cannot listen as scout-psyche: an id that ends in \"-psyche\" has its perch nested under its parent's, "
         "and send reaches flat perches only; choose an id without that ending"},
        {{.id = "scout", .state = AgentState::Working}, "a listener's state is listener, live or capsule, not working"},
    };
    for (const Row& row : rows) {
        auto hold = PerchHold::hold(row.options);
        if (row.error.empty()) {
            EXPECT_TRUE(hold) << row.options.id << ": " << hold.error();
            continue;
        }
        ASSERT_FALSE(hold) << row.options.id;
        EXPECT_EQ(hold.error().message, row.error);
    }
    EXPECT_FALSE(fs::exists(owlery() / "scout"));
    EXPECT_FALSE(fs::exists(owlery() / "scout-w2"));
    EXPECT_FALSE(fs::exists(owlery() / "bad id!"));
}

TEST_F(Hold, PerchLiveWithAnotherProcessIsRefusedAndLeftAlone) {
    const std::string info = info_text(testing::running_pid());
    make_perch(owlery() / "scout", info, true);
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error(), (Error{ErrorCode::PerchHeld, "agent scout is already live (pid " +
                                                         std::to_string(testing::running_pid()) + ")"}));
    EXPECT_EQ(testing::read_file_text(owlery() / "scout" / "info.json"), info);
    EXPECT_TRUE(fs::exists(owlery() / "scout" / "ready"));
}

// Holders that start at the same moment: the lock lets exactly one through, the others are told
// who holds the perch. Each hold opens the lock file anew, as separate processes do.
TEST_F(Hold, HoldersStartingTogetherLeaveExactlyOneHolding) {
    constexpr int kHolders = 8;
    // The holders wait at a start line until all are there. A mutex and a condition variable, not
    // std::barrier: mingw-w64's GCC 12 builds std::barrier on an atomic wait that can miss its wake-up
    // (two holders waited for ever in a run under wine).
    std::mutex start_mutex;
    std::condition_variable start_line;
    int arrived = 0;
    std::vector<std::optional<Result<PerchHold>>> results(kHolders);
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            {
                std::unique_lock lock(start_mutex);
                if (++arrived == kHolders) start_line.notify_all();
                start_line.wait(lock, [&] { return arrived == kHolders; });
            }
            results[static_cast<std::size_t>(i)].emplace(PerchHold::hold({.id = "scout"}));
        });
    }
    for (std::thread& holder : holders) holder.join();
    int holding = 0;
    for (const auto& result : results) {
        if (result->has_value()) {
            ++holding;
        } else {
            EXPECT_EQ(result->error(), (Error{ErrorCode::PerchHeld,
                                              "agent scout is already live (pid " + std::to_string(current_process_id()) + ")"}));
        }
    }
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(registry_rows().size(), 1u);
    EXPECT_EQ(testing::read_file_text(owlery() / "scout" / ".holder"), std::to_string(current_process_id()) + "\n");
    results.clear();  // the holder releases
    EXPECT_TRUE(PerchHold::hold({.id = "scout"})) << "the lock goes with its holder";
}

// What a listener ended without warning leaves: a ready marker and a row whose process is gone.
TEST_F(Hold, StalePerchIsTakenOver) {
    make_perch(owlery() / "scout", info_text(testing::ended_pid()), true);
    testing::write_file(owlery() / "scout" / "poison", "");
    register_agent("scout", "127.0.0.1:9", testing::ended_pid());
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_EQ(read_agent_pid(owlery() / "scout"), current_process_id());
    EXPECT_EQ(registry_pid(owlery(), "scout"), current_process_id());
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "poison")) << "the old stop's poison would end the new agent";
}

TEST_F(Hold, AddressInUseTakesBackWhatWasDone) {
    auto first = PerchHold::hold({.id = "first"});
    ASSERT_TRUE(first) << first.error();
    HoldOptions second{.id = "second"};
    second.address = first->address_text();
    auto hold = PerchHold::hold(second);
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().code, ErrorCode::System);
    EXPECT_TRUE(hold.error().message.starts_with("cannot listen on " + first->address_text() + ": ")) << hold.error();
    EXPECT_FALSE(fs::exists(owlery() / "second")) << "a perch made for the hold goes with it";
    EXPECT_EQ(registry_ids(), std::vector<std::string>{"first"});

    // An earlier run's perch keeps its info file as it was, and its messages.
    const std::string earlier = info_text(testing::ended_pid());
    make_perch(owlery() / "second", earlier);
    ASSERT_TRUE(insert_message(owlery() / "second", "boss", "waiting"));
    ASSERT_FALSE(PerchHold::hold(second));
    EXPECT_EQ(testing::read_file_text(owlery() / "second" / "info.json"), earlier);
    EXPECT_EQ(pending_count(owlery() / "second"), 1);
}

TEST_F(Hold, InfoFileLinkIsReplacedNotWrittenThrough) {
    const fs::path outside = home() / "notes.txt";
    testing::write_file(outside, "precious");
    fs::create_directories(owlery() / "scout");
    fs::create_hard_link(outside, owlery() / "scout" / "info.json");
    auto hold = PerchHold::hold({.id = "scout"});
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_EQ(testing::read_file_text(outside), "precious");
    EXPECT_TRUE(read_info_json(owlery() / "scout"));
}

}  // namespace
}  // namespace kiv
