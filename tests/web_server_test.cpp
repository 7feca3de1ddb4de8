// The web page's server (owl web) through a real HTTP client on loopback: who it lets in (the access
// token and its cookie, the Host, the page's token and a JSON body for a change), the headers every
// answer carries, the agents, the history with the log's filters, who talked to whom, a message sent
// and an agent stopped from the page, and the live stream delivering a message as it arrives.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "kiv/log.h"
#include "kiv/send.h"
#include "platform/process.h"
#include "support/agent_thread.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"
#include "web/web_access.h"
#include "web/web_api.h"
#include "web/web_server.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Far beyond any answer of the server's, and a process's start under wine on a busy machine.
constexpr auto kClientLimit = 60s;

class WebServerTest : public testing::HomeTest {
protected:
    void SetUp() override {
        auto started = WebServer::start({.home = testing::quick_home()});
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        cookie_ = web_cookie_name(server_->port()) + "=" + server_->token();
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    httplib::Client client() const {
        httplib::Client client("127.0.0.1", server_->port());
        client.set_connection_timeout(kClientLimit);
        client.set_read_timeout(kClientLimit);
        client.set_write_timeout(kClientLimit);
        return client;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    httplib::Headers with_cookie(httplib::Headers headers = {}) const {
        headers.emplace("Cookie", cookie_);
        return headers;
    }

    // The page as a browser that has the cookie gets it, and the page token in it.
    std::string page_token() {
        const auto page = client().Get("/", with_cookie());
        EXPECT_TRUE(page && page->status == 200);
        if (!page) return {};
        const std::string mark = "name=\"owl-page-token\" content=\"";
        const std::size_t at = page->body.find(mark);
        EXPECT_NE(at, std::string::npos) << page->body;
        if (at == std::string::npos) return {};
        return page->body.substr(at + mark.size(), WEB_TOKEN_BYTES * 2);
    }
    httplib::Headers change_headers() {
        return with_cookie({{std::string(WEB_PAGE_TOKEN_HEADER), page_token()}});
    }
    // A change as the page asks for it, and its answer as JSON.
    std::pair<int, Json> post(const std::string& path, const Json& body) {
        const auto answer = client().Post(path, change_headers(), body.dump(), "application/json");
        if (!answer) {
            ADD_FAILURE() << "no answer to " << path << ": " << httplib::to_string(answer.error());
            return {0, {}};
        }
        return {answer->status, Json::parse(answer->body, nullptr, false)};
    }
    Json get(const std::string& path, int status = 200) {
        const auto answer = client().Get(path, with_cookie());
        if (!answer) {
            ADD_FAILURE() << "no answer to " << path << ": " << httplib::to_string(answer.error());
            return {};
        }
        EXPECT_EQ(answer->status, status) << path << ": " << answer->body;
        return Json::parse(answer->body, nullptr, false);
    }
    static std::vector<std::string> bodies(const Json& log) {
        std::vector<std::string> list;
        for (const Json& entry : log["entries"]) list.push_back(entry["body"].get<std::string>());
        return list;
    }
    std::vector<std::string> logged(const std::string& id) {
        const auto log = log_result(testing::quick_home(), {.id = id});
        EXPECT_TRUE(log) << log.error();
        std::vector<std::string> list;
        if (log) {
            for (const LogEntry& entry : log->entries) list.push_back(entry.body);
        }
        return list;
    }

    std::unique_ptr<WebServer> server_;
    std::string cookie_;
};

// What every answer carries, the refusals included: no script but the server's own, no guessing of
// types, no address sent on, no frames.
void expect_guarded(const httplib::Response& answer, const std::string& what) {
    EXPECT_EQ(answer.get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
              "require-trusted-types-for 'script'; trusted-types 'none'")
        << what;
    EXPECT_EQ(answer.get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(answer.get_header_value("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(answer.get_header_value("X-Frame-Options"), "DENY") << what;
    EXPECT_FALSE(answer.has_header("Access-Control-Allow-Origin")) << what;
}

// The first visit trades the address's token for a cookie the browser keeps to this server's own
// requests, and the token leaves the address; with the cookie, the page and its files are served,
// each as its type, the page with a token of its own.
TEST_F(WebServerTest, FirstVisitSetsTheCookieAndTheTokenLeavesTheAddress) {
    const std::string url = server_->url();
    ASSERT_EQ(url, "http://" + host() + "/?token=" + server_->token());
    EXPECT_EQ(server_->token().size(), WEB_TOKEN_BYTES * 2);

    const auto first = client().Get("/?token=" + server_->token());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie_ + "; Path=/; HttpOnly; SameSite=Strict");
    expect_guarded(*first, "the first visit");

    struct Served {
        const char* path;
        const char* type;
        const char* holds;
    };
    for (const Served& file : {Served{"/", "text/html; charset=utf-8", "<script src=\"/app.js\" defer></script>"},
                               Served{"/app.js", "text/javascript; charset=utf-8", "textContent"},
                               Served{"/app.css", "text/css; charset=utf-8", ":root"},
                               Served{"/icon.svg", "image/svg+xml", "<svg"}}) {
        const auto answer = client().Get(file.path, with_cookie());
        ASSERT_TRUE(answer) << file.path;
        EXPECT_EQ(answer->status, 200) << file.path;
        EXPECT_EQ(answer->get_header_value("Content-Type"), file.type) << file.path;
        EXPECT_NE(answer->body.find(file.holds), std::string::npos) << file.path;
        expect_guarded(*answer, file.path);
    }
    // Each load of the page gets a token of its own, never the access token.
    const std::string one = page_token();
    const std::string two = page_token();
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos) << one;
    EXPECT_NE(one, two);
    EXPECT_NE(one, server_->token().substr(0, one.size()));
}

// Every request without the token, to another name than 127.0.0.1:PORT, or asking for a change the
// way a form or script of another site could, is refused, and nothing is sent.
TEST_F(WebServerTest, RefusesWhatIsNotItsOwnersPage) {
    testing::AgentThread scout("scout", [](const ReceivedMessage&) { return true; });
    const std::string token = server_->token();
    const std::string page = page_token();
    const std::string json = R"({"to":"scout","from":"mallory","body":"let me in"})";
    const std::string other_port = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string type;
        int status;
    };
    const httplib::Headers change{{"Cookie", cookie_}, {std::string(WEB_PAGE_TOKEN_HEADER), page}};
    const auto plus = [](httplib::Headers headers, const std::string& name, const std::string& value) {
        headers.emplace(name, value);
        return headers;
    };
    const std::vector<Case> cases{
        {"no token", "GET", "/", {}, "", "", 403},
        {"no token, a file", "GET", "/app.js", {}, "", "", 403},
        {"no token, the stream", "GET", "/api/stream", {}, "", "", 403},
        {"a wrong token in the address", "GET", "/?token=" + std::string(token.size(), '0'), {}, "", "", 403},
        {"the token in the address of another path", "GET", "/api/agents?token=" + token, {}, "", "", 403},
        {"a wrong cookie", "GET", "/api/agents", {{"Cookie", web_cookie_name(server_->port()) + "=" + token.substr(1)}}, "", "", 403},
        {"the token under another server's cookie", "GET", "/api/agents", {{"Cookie", "owl-web-" + other_port + "=" + token}}, "", "", 403},
        {"a foreign Host", "GET", "/api/agents", {{"Cookie", cookie_}, {"Host", "attacker.example:" + std::to_string(server_->port())}}, "", "", 421},
        {"localhost", "GET", "/api/agents", {{"Cookie", cookie_}, {"Host", "localhost:" + std::to_string(server_->port())}}, "", "", 421},
        {"no port in Host", "GET", "/api/agents", {{"Cookie", cookie_}, {"Host", "127.0.0.1"}}, "", "", 421},
        {"a foreign Host with the token", "GET", "/?token=" + token, {{"Host", "attacker.example"}}, "", "", 421},
        {"a form's post", "POST", "/api/send", change, "to=scout&from=mallory&body=let+me+in", "application/x-www-form-urlencoded", 415},
        {"a plain text post", "POST", "/api/send", change, json, "text/plain", 415},
        {"no page token", "POST", "/api/send", {{"Cookie", cookie_}}, json, "application/json", 403},
        {"a made-up page token", "POST", "/api/send", {{"Cookie", cookie_}, {std::string(WEB_PAGE_TOKEN_HEADER), std::string(page.size(), 'a')}}, json, "application/json", 403},
        {"the access token as page token", "POST", "/api/send", {{"Cookie", cookie_}, {std::string(WEB_PAGE_TOKEN_HEADER), token}}, json, "application/json", 403},
        {"no cookie", "POST", "/api/send", {{std::string(WEB_PAGE_TOKEN_HEADER), page}}, json, "application/json", 403},
        {"another origin", "POST", "/api/send", plus(change, "Origin", "http://127.0.0.1:" + other_port), json, "application/json", 403},
        {"a cross-site fetch", "POST", "/api/send", plus(change, "Sec-Fetch-Site", "same-site"), json, "application/json", 403},
        {"a stop from another origin", "POST", "/api/stop", plus(change, "Origin", "null"), R"({"id":"scout"})", "application/json", 403},
        {"a put", "PUT", "/api/send", change, json, "application/json", 405},
        {"a preflight", "OPTIONS", "/api/send", plus(change, "Access-Control-Request-Method", "POST"), "", "", 405},
        {"a body over the limit", "POST", "/api/send", change, std::string(WEB_MOST_BODY_BYTES + 1, ' '), "application/json", 413},
    };
    for (const Case& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        request.headers = c.headers;
        request.body = c.body;
        if (!c.type.empty()) request.set_header("Content-Type", c.type);
        const auto answer = client().send(request);
        ASSERT_TRUE(answer) << c.name << ": " << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        expect_guarded(*answer, c.name);
    }
    EXPECT_TRUE(logged("scout").empty());
    EXPECT_TRUE(std::filesystem::exists(owlery() / "scout" / "ready"));
}

// The agents as list_result has them; the history with the log's filters, the newest so many, and
// the log's errors as the request's fault.
TEST_F(WebServerTest, ListsTheAgentsAndShowsTheHistoryWithTheLogsFilters) {
    testing::AgentThread scout("scout", [](const ReceivedMessage&) { return true; });
    testing::AgentThread sentry("sentry", [](const ReceivedMessage&) { return true; });
    for (const auto& [to, from, body] : {std::tuple{"scout", "boss", "deploy the build"}, std::tuple{"scout", "ann", "review it"},
                                         std::tuple{"sentry", "boss", "watch the DEPLOY"}, std::tuple{"scout", "boss", "done?"}}) {
        const auto sent = send_result(testing::quick_home(), to, from, body);
        ASSERT_TRUE(sent && sent->status == SendStatus::Sent) << to;
    }
    ASSERT_EQ(logged("scout").size(), 3u);

    const Json agents = get("/api/agents");
    std::vector<std::string> online;
    for (const Json& agent : agents["agents"]["online"]) online.push_back(agent["id"].get<std::string>());
    EXPECT_EQ(online, (std::vector<std::string>{"scout", "sentry"}));
    EXPECT_EQ(agents["bridge"], false);

    struct Case {
        std::string query;
        std::vector<std::string> bodies;
        bool more;
    };
    for (const Case& c : {Case{"", {"deploy the build", "review it", "watch the DEPLOY", "done?"}, false},
                          Case{"?id=scout", {"deploy the build", "review it", "done?"}, false},
                          Case{"?from=boss&grep=deploy", {"deploy the build", "watch the DEPLOY"}, false},
                          Case{"?id=scout&limit=2", {"review it", "done?"}, true},
                          Case{"?since=1h&until=2100-01-01", {"deploy the build", "review it", "watch the DEPLOY", "done?"}, false},
                          Case{"?until=2000-01-01", {}, false}}) {
        const Json log = get("/api/log" + c.query);
        auto shown = bodies(log);
        // Agents' messages of the same second come by agent: compared as sets where agents mix.
        if (c.query.empty() || c.query.starts_with("?since") || c.query.starts_with("?from")) {
            std::ranges::sort(shown);
            auto expected = c.bodies;
            std::ranges::sort(expected);
            EXPECT_EQ(shown, expected) << c.query;
        } else {
            EXPECT_EQ(shown, c.bodies) << c.query;
        }
        EXPECT_EQ(log["more"], c.more) << c.query;
    }
    const Json entry = get("/api/log?id=sentry")["entries"][0];
    EXPECT_EQ(entry, Json::parse(R"({"from":"boss","to":"sentry","via":"tcp","body":"watch the DEPLOY","waiting":false,"time":)" +
                                 std::to_string(entry["time"].get<std::int64_t>()) + "}"));

    EXPECT_EQ(get("/api/log?id=nobody", 404)["error"], "no perch named nobody");
    EXPECT_EQ(get("/api/log?since=yesterday", 400)["error"].get<std::string>().find("yesterday") != std::string::npos, true);
    EXPECT_TRUE(get("/api/log?limit=0", 400).contains("error"));
    EXPECT_TRUE(get("/api/log?limit=" + std::to_string(WEB_LOG_MOST_ROWS + 1), 400).contains("error"));
    EXPECT_TRUE(get("/api/log?id=..", 400).contains("error"));
}

// Who sent how many to whom, with each agent's count over time.
TEST_F(WebServerTest, CountsWhoSentHowManyToWhom) {
    testing::AgentThread scout("scout", [](const ReceivedMessage&) { return true; });
    for (const auto& [from, count] : {std::pair{"boss", 3}, std::pair{"ann", 1}}) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(send_result(testing::quick_home(), "scout", from, "m"));
    }
    const Json traffic = get("/api/traffic?since=1h");
    EXPECT_EQ(traffic["messages"], 4);
    EXPECT_EQ(traffic["agents"], 3);
    EXPECT_EQ(traffic["edges"], Json::parse(R"([{"from":"ann","to":"scout","count":1},{"from":"boss","to":"scout","count":3}])"));
    EXPECT_EQ(traffic["nodes"][0], Json::parse(R"({"id":"scout","sent":0,"received":4})"));
    const Json& rows = traffic["timeline"];
    ASSERT_EQ(rows.size(), 3u);
    std::uint64_t total = 0;
    for (const Json& count : rows[0]["counts"]) total += count.get<std::uint64_t>();
    EXPECT_EQ(rows[0]["id"], "scout");
    EXPECT_EQ(total, 4u);
    EXPECT_EQ(rows[0]["counts"].size(), WEB_TIMELINE_BUCKETS);
}

// A message sent from the page, as the sender the person chose, reaches the agent; a stop from the
// page ends the agent's process and clears its perch. What is not a flat JSON object is refused.
TEST_F(WebServerTest, SendsAsTheChosenSenderAndStopsAnAgent) {
    std::mutex mutex;
    std::vector<std::string> received;
    {
        testing::AgentThread scout("scout", [&](const ReceivedMessage& message) {
            const std::lock_guard lock(mutex);
            received.push_back(message.from + ": " + message.body);
            return true;
        });
        const auto [status, answer] = post("/api/send", {{"to", "scout"}, {"from", "the-person"}, {"body", "hello from the page"}});
        EXPECT_EQ(status, 200);
        EXPECT_EQ(answer, Json::parse(R"({"outcome":{"target":"scout","status":"sent","queued":false},"text":"sent to scout"})"));
        EXPECT_EQ(post("/api/send", {{"to", "nobody"}, {"body", "x"}}).second["outcome"]["status"], "no_perch");
        EXPECT_EQ(post("/api/send", {{"to", "scout"}, {"from", "two\nlines"}, {"body", "x"}}).first, 400);
        EXPECT_EQ(post("/api/send", {{"to", "scout"}, {"body", 7}}).first, 400);
        EXPECT_EQ(post("/api/send", {{"body", "to nobody"}}).first, 400);
        for (const std::string& body : std::vector<std::string>{"[1]", "\"text\"", "{\"to\":{\"nested\":\"x\"}}", "{not json",
                                                                 std::string(10000, '[')}) {
            const auto refused = client().Post("/api/send", change_headers(), body, "application/json");
            ASSERT_TRUE(refused) << body.substr(0, 20);
            EXPECT_EQ(refused->status, 400) << body.substr(0, 20);
        }
    }
    EXPECT_EQ(received, std::vector<std::string>{"the-person: hello from the page"});

    testing::ChildProcess agent(testing::sleeper_program(), {"600"});
    testing::make_perch(owlery() / "busy", testing::sleeper_info_text(agent.pid()), true);
    const auto [status, stopped] = post("/api/stop", {{"id", "busy"}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(stopped["stopped"], Json::parse(R"(["busy"])"));
    agent.wait();
    EXPECT_FALSE(process_alive(agent.pid()));
    EXPECT_FALSE(std::filesystem::exists(owlery() / "busy" / "ready"));
    EXPECT_EQ(post("/api/stop", {{"id", "../x"}}).first, 400);
    EXPECT_EQ(post("/api/stop", Json::object()).first, 400);
}

// A page that follows the stream is sent each message as it arrives, as its log record.
TEST_F(WebServerTest, StreamDeliversAMessageAsItArrives) {
    testing::AgentThread scout("scout", [](const ReceivedMessage&) { return true; });
    std::mutex mutex;
    std::string events;
    std::atomic<bool> done{false};
    std::thread follower([&] {
        auto reader = client();
        reader.Get("/api/stream", with_cookie(), [&](const char* data, std::size_t length) {
            const std::lock_guard lock(mutex);
            events.append(data, length);
            return !done.load();
        });
    });
    const auto holds = [&](const std::string& text) {
        for (const auto deadline = Clock::now() + kClientLimit; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            const std::lock_guard lock(mutex);
            if (events.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(holds("event: ready\n"));
    ASSERT_TRUE(send_result(testing::quick_home(), "scout", "boss", "live <script>1</script>"));
    EXPECT_TRUE(holds("\"body\":\"live <script>1</script>\""));
    done = true;
    // The stream ends with the server, and the reader with it.
    server_->stop();
    follower.join();
    const std::lock_guard lock(mutex);
    EXPECT_NE(events.find("event: message\ndata: {\"time\":"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("from":"boss","to":"scout","via":"tcp")"), std::string::npos) << events;
}

// A port another program holds is the start's error; the server that holds it serves on.
TEST_F(WebServerTest, APortTakenIsAnError) {
    const auto second = WebServer::start({.home = testing::quick_home(), .port = server_->port()});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::System);
    EXPECT_NE(second.error().message.find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos);
    EXPECT_EQ(get("/api/agents")["bridge"], false);
}

// owl web prints the address that opens its page and serves it until interrupted; a port another
// program holds is its usage error.
TEST_F(WebServerTest, OwlWebPrintsTheAddressThatOpensThePage) {
    testing::BackgroundProcess web(testing::owl_program(), {"web"});
    ASSERT_TRUE(web.wait_for_err("\n", kClientLimit)) << web.err();
    std::smatch found;
    const std::string said = web.err();
    ASSERT_TRUE(std::regex_match(said, found, std::regex(R"(serving the page of this home at http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n)")))
        << said;
    httplib::Client opener("127.0.0.1", std::stoi(found[1].str()));
    opener.set_connection_timeout(kClientLimit);
    opener.set_read_timeout(kClientLimit);
    const auto first = opener.Get("/?token=" + found[2].str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 303);

    const auto taken = testing::run_owl({"web", "--port", found[1].str()});
    EXPECT_EQ(taken.status, 2);
    EXPECT_EQ(taken.err.rfind("owl: cannot listen on 127.0.0.1:" + found[1].str(), 0), 0u) << taken.err;
#ifndef _WIN32
    web.signal(SIGINT);
    EXPECT_EQ(web.wait_for_exit(kClientLimit), 0) << web.err();
#endif
}

}  // namespace
}  // namespace kiv
