// Stress, as separate processes against one temporary home: senders, list and doctor loops and the
// verification cases all at once; then senders killed at random moments. Every message a sender
// saw succeed must be in the spool exactly once, and the spool must stay sound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/log.h"
#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/perch_fixture.h"
#include "support/sqlite_probe.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr int kMessagesEach = 500;

fs::path sibling_program(const std::string& folder, const std::string& name) {
    fs::path path = testing::test_binary_dir().parent_path() / folder / name;
#ifdef _WIN32
    path += ".exe";
#endif
    return path;
}

// Runs a program again and again until `stop` is set, counting the runs and those that failed.
class Loop {
public:
    Loop(fs::path program, std::vector<std::string> args, std::atomic<bool>& stop)
        : thread_([this, program = std::move(program), args = std::move(args), &stop] {
              while (!stop) {
                  auto process = Subprocess::start(*path_to_utf8(program), args, std::nullopt);
                  const auto exit = process ? process->wait() : std::unexpected(process.error());
                  ++runs_;
                  if (!exit || exit->exit_code != 0) {
                      ++failures_;
                      last_error_ = exit ? exit->out + exit->err : exit.error();
                  }
              }
          }) {}
    ~Loop() { finish(); }

    // Waits for the run under way to end; afterwards the counts are final.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    int runs() const { return runs_; }
    int failures() const { return failures_; }
    const std::string& last_error() const { return last_error_; }

private:
    int runs_ = 0;
    int failures_ = 0;
    std::string last_error_;
    std::thread thread_;
};

// What a sender said: the message numbers it saw delivered ("sent") or stored ("queued"), how many
// sends waited out the spool's busy timeout behind the other writers (on a machine whose disk is slow
// to sync, a few do: they say the message was not delivered or queued, which is true and no loss),
// and every other failure, which is a fault.
struct SenderReport {
    std::set<long> acknowledged;
    std::size_t busy = 0;
    std::string other_failures;
};

SenderReport sender_report(const std::string& out, const std::string& err) {
    SenderReport report;
    std::istringstream lines(out);
    std::string word;
    long number = 0;
    while (lines >> word >> number) {
        if (word == "sent" || word == "queued") report.acknowledged.insert(number);
    }
    std::istringstream error_lines(err);
    for (std::string line; std::getline(error_lines, line);) {
        if (line.find("database is locked") != std::string::npos) {
            ++report.busy;
        } else {
            report.other_failures += line + "\n";
        }
    }
    return report;
}

class Stress : public testing::HomeTest {
protected:
    void SetUp() override {
        for (const char* dir : {"pulses", "logs_latest", "status", "psyches/tracked"}) fs::create_directories(home() / dir);
        testing::make_perch(owlery() / "sink", "");  // a perch whose agent is not running: every send is queued
    }
    std::map<std::string, int> spooled_counts() {
        testing::SqliteProbe probe(owlery() / "sink" / "spool.db");
        std::map<std::string, int> counts;
        // Senders killed before any of them stored a message (a loaded machine starts them slowly)
        // may leave the spool's file without its table, which the next writer makes: no message.
        if (probe.value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'") == "0") return counts;
        for (const std::string& row : probe.rows("SELECT from_id || ':' || body FROM messages")) ++counts[row];
        return counts;
    }
};

TEST_F(Stress, SendersListDoctorAndTheCasesTogetherLoseNothing) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Subprocess>> senders;
    for (int s = 0; s < kSenders; ++s) {
        auto sender = Subprocess::start(*path_to_utf8(testing::helper_program("kiv_test_sender")),
                                        {"sink", "s" + std::to_string(s), std::to_string(kMessagesEach)}, std::nullopt);
        ASSERT_TRUE(sender) << sender.error();
        senders.push_back(std::make_unique<Subprocess>(std::move(*sender)));
    }
    auto list = std::make_unique<Loop>(sibling_program("tools/cli", "owl"), std::vector<std::string>{"list", "--json"}, stop);
    auto doctor = std::make_unique<Loop>(sibling_program("tools/cli", "owl"), std::vector<std::string>{"doctor", "--json"}, stop);
    auto cases = std::make_unique<Loop>(sibling_program("cases", "result_variants"), std::vector<std::string>{}, stop);

    std::vector<SenderReport> reports;
    std::size_t acknowledged = 0;
    std::size_t busy = 0;
    for (auto& sender : senders) {
        const auto exit = sender->wait();
        ASSERT_TRUE(exit) << exit.error();
        const auto& report = reports.emplace_back(sender_report(exit->out, exit->err));
        EXPECT_EQ(report.other_failures, "");
        EXPECT_EQ(report.acknowledged.size() + report.busy, std::size_t{kMessagesEach});
        acknowledged += report.acknowledged.size();
        busy += report.busy;
    }
    stop = true;
    for (Loop* loop : {list.get(), doctor.get(), cases.get()}) {
        loop->finish();
        EXPECT_GT(loop->runs(), 0);
        EXPECT_EQ(loop->failures(), 0) << loop->last_error();
    }

    // A send that failed left nothing behind: the spool holds exactly the acknowledged messages.
    const auto counts = spooled_counts();
    EXPECT_EQ(counts.size(), acknowledged);
    for (int s = 0; s < kSenders; ++s) {
        for (const long i : reports[static_cast<std::size_t>(s)].acknowledged) {
            const std::string key = "s" + std::to_string(s) + ":s" + std::to_string(s) + "-" + std::to_string(i);
            const auto found = counts.find(key);
            ASSERT_TRUE(found != counts.end() && found->second == 1) << key << " is not in the spool exactly once";
        }
    }
    testing::SqliteProbe probe(owlery() / "sink" / "spool.db");
    EXPECT_EQ(probe.value("PRAGMA integrity_check"), "ok");
    std::cout << "FIGURES round=concurrent sent=" << kSenders * kMessagesEach << " busy=" << busy << " found=" << counts.size()
              << " list_runs=" << list->runs() << " doctor_runs=" << doctor->runs() << " case_runs=" << cases->runs()
              << "\n";
}

TEST_F(Stress, SendersKilledAtRandomMomentsLeaveASoundSpool) {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> delay_ms(20, 600);
    int killed = 0;
    std::size_t acknowledged_total = 0;
    std::map<std::string, std::set<long>> acknowledged_by;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Subprocess>> senders;
        for (int s = 0; s < kSenders; ++s) {
            const std::string name = "r" + std::to_string(round) + "s" + std::to_string(s);
            auto sender = Subprocess::start(*path_to_utf8(testing::helper_program("kiv_test_sender")),
                                            {"sink", name, std::to_string(kMessagesEach)}, std::nullopt);
            ASSERT_TRUE(sender) << sender.error();
            senders.push_back(std::make_unique<Subprocess>(std::move(*sender)));
        }
        std::vector<std::thread> killers;
        for (auto& sender : senders) {
            killers.emplace_back([&sender, wait = delay_ms(random)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                sender->terminate_tree();
            });
        }
        for (std::size_t s = 0; s < senders.size(); ++s) {
            const auto exit = senders[s]->wait();
            ASSERT_TRUE(exit) << exit.error();
            const std::string name = "r" + std::to_string(round) + "s" + std::to_string(s);
            const auto report = sender_report(exit->out, exit->err);
            acknowledged_by[name] = report.acknowledged;
            acknowledged_total += report.acknowledged.size();
            EXPECT_EQ(report.other_failures, "") << name;
            // A sender either finished its messages or was ended by SIGKILL; nothing else.
            if (exit->exit_code == 128 + SIGKILL) {
                ++killed;
            } else {
                EXPECT_EQ(report.acknowledged.size() + report.busy, std::size_t{kMessagesEach}) << name;
            }
        }
        for (std::thread& killer : killers) killer.join();
    }

    EXPECT_GT(killed, 0) << "no sender was killed, so the round tested nothing";
    testing::SqliteProbe probe(owlery() / "sink" / "spool.db");
    EXPECT_EQ(probe.value("PRAGMA integrity_check"), "ok");
    const auto counts = spooled_counts();
    for (const auto& [name, numbers] : acknowledged_by) {
        for (const long i : numbers) {
            const std::string key = name + ":" + name + "-" + std::to_string(i);
            const auto found = counts.find(key);
            ASSERT_TRUE(found != counts.end() && found->second == 1) << key << " was acknowledged but is not stored once";
        }
    }
    std::cout << "FIGURES round=killed acknowledged=" << acknowledged_total << " killed=" << killed
              << " found=" << counts.size() << "\n";
}

// Eight senders to one listening agent whose listener is killed again and again and restarted:
// every message a sender was told is sent (or queued) is printed by one of the listeners, and every
// message printed is in the agent's history. A kill can
// repeat the message being handed over (shown, not yet marked or answered) and those being answered:
// the frames that came together are stored in one transaction and answered once it is committed, so
// a kill between the two leaves each of their senders (at most one frame each) to store its own too.
TEST_F(Stress, SendersToAListenerKilledAgainAndAgainLoseNothing) {
    constexpr int kListenSenders = 8;
    constexpr int kEach = 300;
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> run_ms(300, 900);
    const std::string owl = *path_to_utf8(sibling_program("tools/cli", "owl"));

    int torn_lines = 0;
    // One listener run: started, left to run, then killed (or, the last one, left until the spool is
    // empty); what it printed.
    auto run_listener_once = [&](bool last) {
        auto listener = Subprocess::start(owl, {"listen", "scout", "--json"}, std::nullopt);
        EXPECT_TRUE(listener) << listener.error();
        if (!listener) return std::string();
        std::string printed;
        std::thread reader([&] {
            const auto exit = listener->wait();
            if (exit) printed = exit->out;
        });
        if (last) {
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(500ms);
                testing::SqliteProbe probe(owlery() / "scout" / "spool.db");
                if (probe.value("SELECT COUNT(*) FROM messages WHERE delivered <= 0") == "0") break;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(run_ms(random)));
        }
        listener->terminate_tree();
        reader.join();
        // A listener ended while it wrote leaves part of a line, which the next one's output would
        // run into; that message was not taken, and the next listener prints it whole.
        if (!printed.empty() && !printed.ends_with('\n')) {
            ++torn_lines;
            printed.erase(printed.rfind('\n') == std::string::npos ? 0 : printed.rfind('\n') + 1);
        }
        return printed;
    };

    testing::make_perch(owlery() / "scout", "");  // the agent's, before its first listener runs
    std::vector<std::unique_ptr<Subprocess>> senders;
    std::vector<SenderReport> reports(kListenSenders);
    std::vector<std::thread> readers;
    for (int s = 0; s < kListenSenders; ++s) {
        auto sender = Subprocess::start(*path_to_utf8(testing::helper_program("kiv_test_sender")),
                                        {"scout", "k" + std::to_string(s), std::to_string(kEach)}, std::nullopt);
        ASSERT_TRUE(sender) << sender.error();
        senders.push_back(std::make_unique<Subprocess>(std::move(*sender)));
        readers.emplace_back([&, s] {
            const auto exit = senders[static_cast<std::size_t>(s)]->wait();
            if (exit) reports[static_cast<std::size_t>(s)] = sender_report(exit->out, exit->err);
        });
    }
    std::string printed;
    int kills = 0;
    std::atomic<int> senders_done{0};
    std::thread watcher([&] {
        for (std::thread& reader : readers) reader.join();
        senders_done = 1;
    });
    while (senders_done == 0) {
        printed += run_listener_once(false);
        ++kills;
    }
    watcher.join();
    printed += run_listener_once(true);

    std::map<std::string, int> times;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find("\"body\":\"");
        if (start == std::string::npos) continue;
        const std::size_t body = start + 8;
        ++times[line.substr(body, line.find('"', body) - body)];
    }
    int lost = 0;
    std::size_t reported = 0;
    std::string missing;  // each lost message, and where its spool row is, to tell a torn line from a loss
    for (int s = 0; s < kListenSenders; ++s) {
        const std::string name = "k" + std::to_string(s);
        for (const long i : reports[static_cast<std::size_t>(s)].acknowledged) {
            ++reported;
            const std::string body = name + "-" + std::to_string(i);
            if (times.contains(body)) continue;
            ++lost;
            testing::SqliteProbe probe(owlery() / "scout" / "spool.db");
            const auto count = [&](const std::string& table, const std::string& columns) {
                try {
                    std::string found;
                    for (const std::string& row : probe.rows("SELECT " + columns + " FROM " + table + " WHERE body = '" + body + "'")) {
                        found += "[" + row + "]";
                    }
                    return found.empty() ? std::string("no row") : found;
                } catch (const std::exception&) {
                    return std::string("none");  // no such table
                }
            };
            missing += body + " (messages id|delivered: " + count("messages", "id, delivered") + ", history id: " + count("history", "id") + ") ";
        }
    }
    // Whatever a listener printed is in the agent's history, however the listener ended: kept before
    // its sender was answered, or (not answered) stored by its sender and taken again.
    std::set<std::string> kept;
    const auto logged = log_result({.id = "scout"});
    EXPECT_TRUE(logged) << (logged ? "" : logged.error().message);
    if (logged) {
        for (const LogEntry& entry : logged->entries) kept.insert(entry.body);
    }
    int unlogged = 0;
    std::string not_kept;
    for (const auto& [body, count] : times) {
        if (kept.contains(body)) continue;
        ++unlogged;
        not_kept += body + " ";
    }
    EXPECT_EQ(unlogged, 0) << "printed, missing from the history: " << not_kept;
    int duplicates = 0;
    for (const auto& [body, count] : times) duplicates += count - 1;
    std::size_t busy = 0;
    std::string other_failures;
    for (const SenderReport& report : reports) {
        busy += report.busy;
        other_failures += report.other_failures;
    }
    EXPECT_EQ(other_failures, "");
    EXPECT_EQ(reported + busy, std::size_t{kListenSenders * kEach});
    EXPECT_EQ(lost, 0) << missing;
    EXPECT_LE(duplicates, (1 + kListenSenders) * kills);
    std::cout << "FIGURES round=listener_killed reported=" << reported << " busy=" << busy << " kills=" << kills
              << " lost=" << lost << " duplicates=" << duplicates << " torn_lines=" << torn_lines
              << " unlogged=" << unlogged << "\n";
}

}  // namespace
}  // namespace kiv
