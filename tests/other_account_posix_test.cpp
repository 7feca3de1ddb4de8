// Another account of the machine knocks on every door an agent opens on loopback: a listener (owl
// listen), an owl mcp session, a ring's answer perch and the bridge's door. Each closes the
// connection before reading a byte of it, says so, and still takes the next connection of its own
// account. Only root can start a process of another account, so these run where the tests run as
// root (as in CI).

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/perch_hold_access.h"
#include "bridge/bridge_door.h"
#include "bridge/bridge_hosts.h"
#include "delivery/frame.h"
#include "kiv/listen.h"
#include "kiv/log.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "platform/net.h"
#include "platform/socket_address.h"
#include "store/info_file.h"
#include "store/registry.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/temp_dir.h"
#include "web/web_access.h"
#include "web/web_server.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The account a process without privileges runs as on Debian.
constexpr uid_t kNobody = 65534;

enum class StrangerEnd { Answered, Unanswered, DidNotRun };

// A child that becomes nobody, connects to `target`, writes `bytes` as a sender that waits for its
// answer does, and reads: Answered when a byte came back, Unanswered when the door closed or reset
// the connection first.
StrangerEnd knock_as_nobody(const SocketAddress& target, const std::string& bytes) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port);
    std::memcpy(&address.sin_addr, target.bytes.data(), 4);
    const pid_t pid = ::fork();
    if (pid < 0) return StrangerEnd::DidNotRun;
    if (pid == 0) {
        // Only async-signal-safe calls from here on: fork() copied none of the test's threads.
        ::alarm(30);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) ::_exit(1);  // closed on it before it had written
            sent += static_cast<std::size_t>(wrote);
        }
        char byte = 0;
        for (;;) {
            const ssize_t got = ::recv(socket, &byte, 1, 0);
            if (got > 0) ::_exit(0);
            if (got < 0 && errno == EINTR) continue;
            ::_exit(1);
        }
    }
    if (!testing::process_ends(static_cast<std::uint32_t>(pid), 40s)) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return StrangerEnd::DidNotRun;
    switch (WEXITSTATUS(status)) {
        case 0: return StrangerEnd::Answered;
        case 1: return StrangerEnd::Unanswered;
        default: return StrangerEnd::DidNotRun;
    }
}

std::string frame_of(const std::string& from, const std::string& text) {
    return message_frame(from, text).value();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class OtherAccount : public testing::HomeTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another account";
    }

    // The address agent `id` registered, waiting at most a while for it to be registered.
    std::optional<SocketAddress> registered(const std::string& id) {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (const auto address = registry_address(owlery(), id)) return parse_socket_address(*address);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    std::vector<std::string> logged_bodies(const std::string& id) {
        std::vector<std::string> bodies;
        const auto logged = log_result({.id = id});
        EXPECT_TRUE(logged) << logged.error();
        if (logged) {
            for (const LogEntry& entry : logged->entries) bodies.push_back(entry.body);
        }
        return bodies;
    }
};

TEST_F(OtherAccount, IsRefusedByAListenerWhichStillTakesItsOwnAccountsNext) {
    testing::BackgroundProcess listener(testing::owl_program(), {"listen", "scout"});
    ASSERT_TRUE(listener.wait_for_err("listening as scout on ")) << listener.err();
    const auto address = registered("scout");
    ASSERT_TRUE(address);

    EXPECT_EQ(knock_as_nobody(*address, frame_of("boss", "from nobody")), StrangerEnd::Unanswered);
    EXPECT_EQ(knock_as_nobody(*address, frame_of("boss", "from nobody again")), StrangerEnd::Unanswered);
    const auto sent = send_result("scout", "boss", "from us");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::Sent);
    ASSERT_TRUE(listener.wait_for_out_lines(1)) << listener.err();

    EXPECT_NE(listener.out().find("from us"), std::string::npos) << listener.out();
    EXPECT_EQ(listener.out().find("nobody"), std::string::npos) << listener.out();
    EXPECT_EQ(logged_bodies("scout"), std::vector<std::string>{"from us"});
    // Named once: the second knock of the same account only counts.
    EXPECT_EQ(count_of(listener.err(), "refused a connection"), 1u) << listener.err();
    EXPECT_NE(listener.err().find("owl: the listener of scout refused a connection from 127.0.0.1:"), std::string::npos)
        << listener.err();
    EXPECT_NE(listener.err().find(", unread: it is another account's (uid 65534)"), std::string::npos) << listener.err();
}

TEST_F(OtherAccount, IsRefusedByAnMcpSession) {
    testing::TempDir pipes;
    const fs::path input = pipes.path() / "input";
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0) << std::strerror(errno);
    // Held open for writing, the session's input stays open (and its open does not wait) until closed.
    int held_input = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held_input, 0) << std::strerror(errno);
    {
        testing::BackgroundProcess session(testing::owl_program(), {"mcp", "--id", "me"},
                                           testing::BackgroundProcess::Output::File, input);
        const auto address = registered("me");
        ASSERT_TRUE(address) << session.err();

        EXPECT_EQ(knock_as_nobody(*address, frame_of("boss", "from nobody")), StrangerEnd::Unanswered);
        const auto sent = send_result("me", "boss", "from us");
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(sent->status, SendStatus::Sent);
        EXPECT_TRUE(session.wait_for_err("refused a connection from 127.0.0.1:")) << session.err();
        EXPECT_EQ(logged_bodies("me"), std::vector<std::string>{"from us"});

        ::close(held_input);  // the host goes: the session ends
        held_input = -1;
        EXPECT_TRUE(session.wait_for_exit(60s)) << session.err();
    }
    if (held_input >= 0) ::close(held_input);
}

TEST_F(OtherAccount, IsRefusedByARingsAnswerPerchWhichTakesTheAnswerOfItsOwnAccount) {
    auto hold = PerchHold::hold({.id = "reviewer"});
    ASSERT_TRUE(hold) << hold.error();
    std::optional<Result<RingOutcome>> rang;
    std::atomic<bool> give_up{false};
    std::jthread asking([&] { rang = ring_result("reviewer", "boss", "still there?", 120s, [&] { return give_up.load(); }); });
    // Should the test fail before the answer, the ring gives up before its thread is joined.
    const std::shared_ptr<void> end_the_ring(nullptr, [&](void*) { give_up = true; });

    auto connection = PerchHoldAccess::listener(*hold)->accept(Clock::now() + 60s);
    ASSERT_TRUE(connection && *connection);
    const auto question = read_frame(**connection, DEFAULT_MAX_FRAME, Clock::now() + 60s);
    ASSERT_TRUE(question) << question.error();
    (void)(*connection)->write_all(std::string_view(&FRAME_ACK, 1), Clock::now() + 1s);
    const std::string answer_id = parse_frame_text(*question).from;
    // An answer perch has no registry row: its address is in its info file.
    const auto info = read_info_json(owlery() / answer_id);
    ASSERT_TRUE(info && info->answer_address) << answer_id;
    const auto address = parse_socket_address(*info->answer_address);
    ASSERT_TRUE(address) << *info->answer_address;

    EXPECT_EQ(knock_as_nobody(*address, frame_of("reviewer", "from nobody")), StrangerEnd::Unanswered);
    const auto answered = send_result(answer_id, "reviewer", "from us");
    asking.join();
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_TRUE(rang && *rang) << (rang ? rang->error().message : "no outcome");
    EXPECT_EQ((*rang)->status, RingStatus::SentAndReplied);
    EXPECT_EQ((*rang)->reply, "from us");
    hold->release();
}

TEST_F(OtherAccount, IsRefusedByTheBridgesDoor) {
    std::mutex mutex;
    std::vector<std::string> told;
    std::atomic<int> served{0};
    auto door = BridgeDoor::open(
        [&](const BridgeRequestHead&, std::string_view) {
            ++served;
            return bridge_hosts_answer({});
        },
        [&](const std::string& line) {
            const std::lock_guard lock(mutex);
            told.push_back(line);
        });
    ASSERT_TRUE(door) << door.error();
    const auto address = parse_socket_address((*door)->address());
    ASSERT_TRUE(address);

    EXPECT_EQ(knock_as_nobody(*address, bridge_hosts_line()), StrangerEnd::Unanswered);
    EXPECT_EQ(served.load(), 0);
    auto ours = connect_tcp(*address, 5s);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(ours->write_all(bridge_hosts_line(), Clock::now() + 5s));
    std::array<char, 256> buffer{};
    const auto got = ours->read_some(buffer, Clock::now() + 30s);
    ASSERT_TRUE(got && *got && **got > 0);
    EXPECT_EQ(served.load(), 1);
    const std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("the bridge's door refused a connection from 127.0.0.1:", 0), 0u) << told[0];
}

// Even with the page's token and its own Host, another account's request is closed unread; the
// owner's next one is answered.
TEST_F(OtherAccount, IsRefusedByTheWebPagesServer) {
    std::mutex mutex;
    std::vector<std::string> told;
    auto server = WebServer::start({.home = testing::quick_home(), .report = [&](const std::string& line) {
                                        const std::lock_guard lock(mutex);
                                        told.push_back(line);
                                    }});
    ASSERT_TRUE(server) << server.error();
    const std::string host = web_host((*server)->port());
    const std::string request = "GET /api/agents HTTP/1.1\r\nHost: " + host + "\r\nCookie: " +
                                web_cookie_name((*server)->port()) + "=" + (*server)->token() + "\r\n\r\n";
    const auto address = parse_socket_address(host);
    ASSERT_TRUE(address);

    EXPECT_EQ(knock_as_nobody(*address, request), StrangerEnd::Unanswered);
    auto ours = connect_tcp(*address, 5s);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(ours->write_all(request, Clock::now() + 5s));
    std::array<char, 64> buffer{};
    const auto got = ours->read_some(buffer, Clock::now() + 30s);
    ASSERT_TRUE(got && *got && **got > 0);
    EXPECT_EQ(std::string(buffer.data(), 12), "HTTP/1.1 200");
    const std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].rfind("the web page's server refused a connection from 127.0.0.1:", 0), 0u) << told[0];
    EXPECT_NE(told[0].find(", unread: it is another account's (uid 65534)"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace kiv
