// A Home handle is the whole of where an operation works: two homes serve side by side in one
// process, a home's clock stamps what it keeps, and what only reads makes nothing.

#include "kiv/home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/doctor.h"
#include "kiv/inbox.h"
#include "kiv/list.h"
#include "kiv/listen.h"
#include "kiv/log.h"
#include "kiv/send.h"
#include "kiv/time_text.h"
#include "kiv/whoami.h"
#include "platform/path_text.h"
#include "support/fatal.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An agent of one home, listening on a thread of its own and keeping the texts it is given.
class HomeAgent {
public:
    HomeAgent(const Home& home, const std::string& id) {
        auto hold = PerchHold::hold(home, {.id = id});
        if (!hold) {
            ADD_FAILURE() << hold.error();
            return;
        }
        hold_.emplace(std::move(*hold));
        loop_ = std::thread([this] {
            (void)run_listener(
                *hold_,
                [this](const ReceivedMessage& message) {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(message.from + ": " + message.body);
                    return true;
                },
                [this] { return stop_.load(); });
        });
    }
    ~HomeAgent() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }
    HomeAgent(const HomeAgent&) = delete;
    HomeAgent& operator=(const HomeAgent&) = delete;

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::optional<PerchHold> hold_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::thread loop_;
};

Home quick(const fs::path& root) {
    Home home{root};
    home.limits.withdraw_grace = 50ms;
    return home;
}

std::vector<std::string> listed_ids(const ListOutcome& outcome) {
    std::vector<std::string> ids;
    for (const auto* entries : {&outcome.online, &outcome.offline}) {
        for (const ListEntry& entry : *entries) ids.push_back(entry.id + (entry.online ? " online" : " offline"));
    }
    return ids;
}

// The environment names a third home, which neither of the two touches.
TEST(HomeHandle, TwoHomesServeTheirOwnAgentsInOneProcess) {
    testing::TempDir temp;
    testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "environment")}};
    const Home a = quick(temp.path() / "a");
    const Home b = quick(temp.path() / "b");
    {
        HomeAgent scout_a(a, "scout");
        HomeAgent scout_b(b, "scout");
        ASSERT_TRUE(fs::create_directories(b.flat_perch("sleepy")));

        const auto to_a = send_result(a, "scout", "boss", "for a");
        const auto to_b = send_result(b, "scout", "boss", "for b");
        ASSERT_TRUE(to_a && to_b);
        EXPECT_EQ(to_a->status, SendStatus::Sent);
        EXPECT_EQ(to_b->status, SendStatus::Sent);
        EXPECT_EQ(send_result(a, "sleepy", "boss", "hi")->status, SendStatus::NoPerch);
        EXPECT_EQ(send_result(b, "sleepy", "boss", "hi")->status, SendStatus::Queued);

        const auto deadline = Clock::now() + 60s;
        while ((scout_a.seen().empty() || scout_b.seen().empty()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(scout_a.seen(), std::vector<std::string>{"boss: for a"});
        EXPECT_EQ(scout_b.seen(), std::vector<std::string>{"boss: for b"});
        EXPECT_EQ(listed_ids(list_result(a, false, false, false)), std::vector<std::string>{"scout online"});
        EXPECT_EQ(listed_ids(list_result(b, false, false, false)), (std::vector<std::string>{"scout online"}));
    }
    const auto waiting = read_inbox(b, "sleepy");
    ASSERT_TRUE(waiting) << waiting.error();
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].body, "hi");
    EXPECT_FALSE(fs::exists(temp.path() / "environment"));
}

// What a home keeps is stamped by its clock, whichever way it came, and "old" is measured by it: a
// test moves time instead of waiting for it.
TEST(HomeHandle, TheHomesClockStampsWhatItKeeps) {
    testing::TempDir temp;
    Home home = quick(temp.path());
    const auto then = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2} + 3h;
    home.clock = [then] { return std::chrono::system_clock::time_point(then); };
    ASSERT_TRUE(fs::create_directories(home.flat_perch("sleepy")));
    ASSERT_EQ(send_result(home, "sleepy", "boss", "queued")->status, SendStatus::Queued);
    {
        HomeAgent scout(home, "scout");
        ASSERT_EQ(send_result(home, "scout", "boss", "straight over")->status, SendStatus::Sent);
        const auto deadline = Clock::now() + 60s;
        while (scout.seen().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(scout.seen(), std::vector<std::string>{"boss: straight over"});
    }

    const auto waiting = read_inbox(home, "sleepy");
    ASSERT_TRUE(waiting && waiting->size() == 1u);
    EXPECT_EQ(rfc3339_utc_seconds((*waiting)[0].received), "2030-01-02T03:00:00Z");

    LogQuery query;
    ASSERT_TRUE(set_log_span(home, query, std::string("1h"), std::nullopt));
    EXPECT_EQ(query.since, home.unix_now() - 3600);
    const auto logged = log_result(home, query);
    ASSERT_TRUE(logged) << logged.error();
    std::vector<std::string> entries;
    for (const LogEntry& entry : logged->entries) entries.push_back(rfc3339_utc_seconds(entry.time) + " " + entry.body);
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<std::string>{"2030-01-02T03:00:00Z queued", "2030-01-02T03:00:00Z straight over"}));
}

// Reading through a Home makes nothing, not even the home: a command that only looks leaves a
// machine as it found it.
TEST(HomeHandle, ReadingThroughAHomeMakesNothing) {
    testing::TempDir temp;
    Home home{temp.path() / "nowhere"};
    home.variables["OWL"] = "scout";
    EXPECT_TRUE(listed_ids(list_result(home, false, false, false)).empty());
    EXPECT_EQ(send_result(home, "scout", "boss", "hi")->status, SendStatus::NoPerch);
    EXPECT_EQ(read_inbox(home, "scout").error().code, ErrorCode::NoPerch);
    const auto whoami = whoami_result(home);
    ASSERT_TRUE(whoami) << whoami.error();
    EXPECT_EQ(whoami->owl_id, "scout");
    EXPECT_FALSE(whoami->is_live);
    const auto logged = log_result(home, {});
    ASSERT_TRUE(logged) << logged.error();
    EXPECT_TRUE(logged->entries.empty());
    EXPECT_FALSE(fs::exists(home.root));
}

// The older forms of the operations work in the environment's home, making its directories as the
// accessors do; a Home made from the environment read it once and makes nothing.
TEST(HomeHandle, TheEnvironmentIsReadOnceWhenTheHomeIsMade) {
    testing::TempDir temp;
    std::optional<Home> home;
    {
        testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "first")}, {"OWL", "scout"}};
        home = home_from_environment();
    }
    testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "second")}};
    EXPECT_EQ(home->root, temp.path() / "first");
    EXPECT_EQ(home->variable("OWL"), "scout");
    EXPECT_EQ(home->owlery(), temp.path() / "first" / "owlery");
    EXPECT_FALSE(fs::exists(temp.path() / "first"));

    EXPECT_TRUE(listed_ids(list_result(false, false, false)).empty());
    EXPECT_TRUE(fs::is_directory(temp.path() / "second" / "owlery"));
}

// A home that cannot be made is said to be so where it is made, in the words of where it came from.
TEST(HomeHandle, AHomeThatCannotBeMadeIsNamedByWhereItCameFrom) {
    testing::TempDir temp;
    testing::write_file(temp.path() / "file", "not a directory");
    testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(temp.path() / "file" / "home")}};
    const Home home = home_from_environment();  // made, not yet the directory
    EXPECT_TRUE(testing::fatal_message([&] { lay_out_home(home); }).starts_with("Failed to create KIV_HOME directory"));
    EXPECT_TRUE(testing::fatal_message([] { doctor_result(false); }).starts_with("Failed to create KIV_HOME directory"));
    EXPECT_TRUE(testing::fatal_message([&] { (void)make_home_root(Home{temp.path() / "file" / "other"}); })
                    .starts_with("Failed to create kiv home directory"));
}

}  // namespace
}  // namespace kiv
