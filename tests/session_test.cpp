// Coding-agent sessions as agents: the host found among a process's ancestors, the id a new session
// takes beside the project's other sessions, and owl mcp and owl hook of one session agreeing on it
// (this test process is their host) while another session keeps its own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/session_host.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/info_file.h"
#include "store/spool.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SessionHostAmong, TheNearestAncestorThatIsNeitherAShellNorOwl) {
    struct Case {
        const char* name;
        std::vector<AncestorProcess> ancestors;
        std::optional<std::uint32_t> host;
    };
    const std::vector<Case> cases{
        {"the parent itself", {{4000, "claude"}, {3000, "bash"}}, 4000},
        {"through a shell", {{4001, "sh"}, {4000, "node"}, {3000, "bash"}}, 4000},
        {"through owl and shells", {{4002, "owl"}, {4001, "bash"}, {4003, "cmd"}, {4000, "codex"}}, 4000},
        {"an orphan, adopted by the first process", {{4001, "sh"}, {1, "systemd"}}, std::nullopt},
        {"only shells", {{4001, "sh"}, {4002, "zsh"}}, std::nullopt},
        {"no ancestors", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto host = session_host_among(c.ancestors);
        EXPECT_EQ(host ? std::optional(host->pid) : std::nullopt, c.host) << c.name;
    }
}

// The owl programs that OwlSessions starts find this test process among their ancestors; here, the
// chain of the test process itself (which, run under wine, is the first Windows process: no parent).
TEST(ProcessAncestors, StartWithTheParentAndNameRealPrograms) {
    const auto ancestors = process_ancestors();
#ifndef _WIN32
    ASSERT_FALSE(ancestors.empty());
#endif
    for (const AncestorProcess& ancestor : ancestors) {
        EXPECT_TRUE(process_alive(ancestor.pid)) << ancestor.pid;
        EXPECT_NE(ancestor.pid, current_process_id());
    }
    for (const AncestorProcess& ancestor : ancestors) {
        EXPECT_FALSE(ancestor.name.empty()) << ancestor.pid;
        EXPECT_FALSE(ancestor.name.ends_with(".exe")) << ancestor.name;
    }
}

class SessionIds : public testing::HomeTest {
protected:
    // A host that runs until the test ends, and one that has ended.
    testing::BackgroundProcess running_host_{testing::helper_program("kiv_test_sleeper"), {"120"}};
    SessionHost running() const { return {running_host_.pid(), process_start_mark(running_host_.pid())}; }
    SessionHost ended() {
        testing::BackgroundProcess host(testing::helper_program("kiv_test_sleeper"), {"0"});
        EXPECT_TRUE(host.wait_for_exit(30s));
        return {host.pid(), std::nullopt};
    }
    SessionHost self() const { return {current_process_id(), process_start_mark(current_process_id())}; }
};

TEST_F(SessionIds, ANewSessionTakesTheFirstIdNoRunningSessionHolds) {
    struct Perch {
        const char* id;
        bool running;  // its session's host runs
        const char* session_id;
    };
    struct Case {
        const char* name;
        std::vector<Perch> perches;
        const char* host_session_id;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"the first session", {}, "", "proj"},
        {"the second", {{"proj", true, "a"}}, "", "proj-2"},
        {"the third", {{"proj", true, "a"}, {"proj-2", true, "b"}}, "", "proj-3"},
        {"a gap left by an ended session", {{"proj", true, "a"}, {"proj-2", false, "b"}, {"proj-3", true, "c"}}, "", "proj-2"},
        {"the first one's session ended", {{"proj", false, "a"}, {"proj-2", true, "b"}}, "", "proj"},
        {"a resumed session takes its own id back", {{"proj", false, "a"}, {"proj-2", true, "b"}, {"proj-3", false, "c"}}, "c", "proj-3"},
        {"a resumed session whose id runs again takes the first free", {{"proj", false, "a"}, {"proj-2", true, "b"}}, "b", "proj"},
    };
    for (const Case& c : cases) {
        fs::remove_all(owlery());
        fs::create_directories(owlery());
        for (const Perch& perch : c.perches) {
            ASSERT_TRUE(mark_session_perch(perch.id, perch.running ? running() : ended(), perch.session_id)) << c.name;
        }
        const auto chosen = choose_session_id("proj", c.host_session_id);
        ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message;
        EXPECT_EQ(*chosen, c.expected) << c.name;
    }
    EXPECT_TRUE(session_base_problem("proj-w2"));
    EXPECT_FALSE(choose_session_id("bad id!", ""));
}

TEST_F(SessionIds, TheSessionsAgentIsFoundByItsHostAlone) {
    ASSERT_TRUE(mark_session_perch("proj", running(), "a"));
    ASSERT_TRUE(mark_session_perch("proj-2", self(), "b"));
    ASSERT_TRUE(mark_session_perch("other", self(), "c"));  // another project's base
    EXPECT_EQ(find_session_agent("proj", self()), "proj-2");
    EXPECT_EQ(find_session_agent("proj", running()), "proj");
    EXPECT_EQ(find_session_agent("other", self()), "other");
    EXPECT_EQ(find_session_agent("proj", ended()), std::nullopt);
    // The host's id given to a later process is not the host.
    EXPECT_EQ(find_session_agent("proj", {current_process_id(), *process_start_mark(current_process_id()) + 1}), std::nullopt);

    const auto info = read_info_json(owlery() / "proj-2");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, AgentState::Live);
    EXPECT_EQ(std::get<std::uint32_t>(info->pid), current_process_id()) << "a session without a server names its host";
    EXPECT_EQ(info->parent_pid, current_process_id());
    EXPECT_EQ(info->session_id, "b");
    EXPECT_TRUE(fs::exists(owlery() / "proj-2" / "ready"));
    EXPECT_EQ(pending_count(owlery() / "proj-2"), 0);
}

// owl mcp and owl hook, both started by this test process (their host), of a project whose other
// session runs already under another host.
class OwlSessions : public SessionIds {
protected:
    static std::string request(int id, const std::string& method, const Json& params) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    }
    static std::string session_input(const Json& last_call) {
        return request(1, "initialize",
                       {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}}) +
               R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
               request(2, "tools/call", {{"name", "whoami"}, {"arguments", Json::object()}}) +
               request(3, "tools/call", last_call);
    }
    // The structured result of the answer with this id.
    static Json result(const std::string& out, int id) {
        std::size_t start = 0;
        for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
            const Json message = Json::parse(out.substr(start, end - start), nullptr, false);
            if (message.is_object() && message.value("id", Json()) == id) return message["result"]["structuredContent"];
        }
        return Json();
    }
    std::string hook_context(const char* event) {
        const auto run = testing::run_owl({"hook", event, "--session", "proj"}, std::string("{}"));
        EXPECT_EQ(run.status, 0) << run.err;
        if (run.out.empty()) return "";
        return Json::parse(run.out)["hookSpecificOutput"]["additionalContext"];
    }
};

TEST_F(OwlSessions, TheServerAndTheHooksOfOneSessionAgreeWhileAnotherKeepsItsOwn) {
    ASSERT_TRUE(mark_session_perch("proj", running(), "first"));  // the project's first session

    // The server of this session (its input ends after two calls, as a session's end closes it).
    const auto served = testing::run_owl({"mcp", "--session", "proj"}, session_input({{"name", "list"}, {"arguments", Json::object()}}));
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(result(served.out, 2)["owl_id"], "proj-2") << served.out;
    const auto info = read_info_json(owlery() / "proj-2");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent_pid, current_process_id()) << "the perch records the session's host";

    testing::TempDir session;
    const fs::path env_file = session.path() / "env";
    {
        testing::ScopedEnv env{{"CLAUDE_ENV_FILE", path_to_utf8(env_file).value()}};
        EXPECT_EQ(hook_context("session-start"), "");
    }
    EXPECT_EQ(testing::read_file_text(env_file), "export OWL='proj-2'\nexport LIVE=1\n");

    // Each session's hooks show its own messages only.
    EXPECT_EQ(testing::run_owl({"send", "proj", "for the first session", "--from", "boss"}, std::string()).status, 0);
    EXPECT_EQ(testing::run_owl({"send", "proj-2", "for the second session", "--from", "boss"}, std::string()).status, 0);
    const std::string context = hook_context("user-prompt-submit");
    EXPECT_NE(context.find("messages for agent proj-2"), std::string::npos) << context;
    EXPECT_NE(context.find("for the second session"), std::string::npos) << context;
    EXPECT_EQ(context.find("for the first session"), std::string::npos) << context;
    EXPECT_EQ(pending_count(owlery() / "proj"), 1);

    // The server started again in the same session takes the session's id again.
    const auto again = testing::run_owl({"mcp", "--session", "proj"}, session_input({{"name", "list"}, {"arguments", Json::object()}}));
    EXPECT_EQ(result(again.out, 2)["owl_id"], "proj-2") << again.out << again.err;
}

TEST_F(OwlSessions, HooksWithoutAServerMakeTheSessionAnAgent) {
    EXPECT_EQ(hook_context("session-start"), "");
    const auto info = read_info_json(owlery() / "proj");
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<std::uint32_t>(info->pid), current_process_id());
    EXPECT_EQ(info->state, AgentState::Live);
    const auto listed = testing::run_owl({"list", "--json"}, std::string());
    EXPECT_NE(listed.out.find(R"("id":"proj")"), std::string::npos) << listed.out;
    const auto sent = testing::run_owl({"send", "proj", "hello", "--from", "boss"}, std::string());
    // Live, with no address: its hooks read the spool.
    EXPECT_EQ(sent.out, "sent to proj (into its spool)\n") << sent.err;
    EXPECT_NE(hook_context("user-prompt-submit").find("hello"), std::string::npos);
    EXPECT_EQ(pending_count(owlery() / "proj"), 0);

    // A server started later in the same session takes the perch its hooks marked.
    const auto served = testing::run_owl({"mcp", "--session", "proj"}, session_input({{"name", "list"}, {"arguments", Json::object()}}));
    EXPECT_EQ(result(served.out, 2)["owl_id"], "proj") << served.out << served.err;
    const auto taken = read_info_json(owlery() / "proj");
    ASSERT_TRUE(taken);
    EXPECT_NE(std::get<std::uint32_t>(taken->pid), current_process_id()) << "the server's own process now";
    EXPECT_EQ(taken->parent_pid, current_process_id());
}

}  // namespace
}  // namespace kiv
