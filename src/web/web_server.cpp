#include "web/web_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "delivery/peer_gate.h"
#include "platform/net.h"
#include "web/web_access.h"
#include "web/web_api.h"
#include "web/web_assets.h"
#include "web/web_stream.h"

namespace kiv {
namespace {

// What the page's script, style and every answer are held to: nothing but the server's own files,
// no script in the page or in data, no frames, no forms that post anywhere, and no HTML made from
// text (Trusted Types: the page builds every element itself).
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
    "require-trusted-types-for 'script'; trusted-types 'none'";

// Where the page's HTML says its own token goes (web/assets/index.html).
constexpr std::string_view kPageTokenMark = "__OWL_PAGE_TOKEN__";

// How long a live stream waits for messages before it looks whether the server is stopping, and how
// long it stays silent before it writes a comment that keeps the connection (and tells whether the
// page is still there).
constexpr auto kStreamLook = std::chrono::milliseconds(500);
constexpr auto kStreamKeepAlive = std::chrono::seconds(10);

// The requests of one connection before it is closed, and how long an idle one stays open.
constexpr std::size_t kKeepAliveRequests = 100;
constexpr time_t kKeepAliveSeconds = 2;

// The answer's body, moved in (the library's set_content copies it) with its type.
void set_body(httplib::Response& res, std::string body, std::string_view type) {
    res.body = std::move(body);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", std::string(type));
}

void refuse(httplib::Response& res, int status, std::string_view why) {
    res.status = status;
    res.set_content(error_answer(status, why).json, "application/json");
    res.set_header("Connection", "close");
}

// The HTTP server, with the peer-owner rule applied to each connection as it is accepted, before a
// byte of it is read: another account's connection is closed unread. What the library does with a
// connection it takes is its private part, so it is done here as the library does it, with the
// settings this server gives it.
class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(PeerGate& gate) : gate_(gate) {}

    // Ends the connections under way at their next request (the library's own stop ends the listening).
    void closing() { open_ = INVALID_SOCKET; }

private:
    bool process_and_close_socket(socket_t sock) override {
        bool served = false;
        const auto ends = socket_ends(static_cast<std::intptr_t>(sock));
        if (ends && gate_.judge(ends->ours, ends->theirs) == PeerVerdict::Admit) {
            served = httplib::detail::process_server_socket(
                open_, sock, kKeepAliveRequests, kKeepAliveSeconds, WEB_READ_LIMIT.count(), 0, WEB_WRITE_LIMIT.count(), 0,
                [this](httplib::Stream& strm, bool close_connection, bool& connection_closed) {
                    return process_request(strm, close_connection, connection_closed, nullptr);
                });
        }
        httplib::detail::shutdown_socket(sock);
        httplib::detail::close_socket(sock);
        return served;
    }

    PeerGate& gate_;
    // Anything but INVALID_SOCKET while the server serves: the library's loop over a connection's
    // requests asks it, as it asks its own listening socket.
    std::atomic<socket_t> open_{0};
};


}  // namespace

struct WebServer::State {
    WebOptions options;
    std::string token;
    std::uint16_t port = 0;
    std::string host;
    std::string origin;
    std::string cookie;
    PageTokens pages;
    PeerGate gate;
    GuardedServer server;
    std::unique_ptr<MessageStream> stream;
    std::thread serving;
    std::atomic<bool> served{false};  // the serving thread's loop has returned
    std::atomic<bool> stopped{false};

    State(WebOptions given, std::string access_token)
        : options(std::move(given)),
          token(std::move(access_token)),
          gate("the web page's server", options.report),
          server(gate) {}

    // Rules 2 to 4 of web_access.h (the first was applied as the connection was accepted).
    httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res);
    void routes();
    void serve_asset(const WebAsset& asset, httplib::Response& res);
    void stream_messages(httplib::Response& res);
    static void secure_headers(httplib::Response& res);
};

httplib::Server::HandlerResponse WebServer::State::admit(const httplib::Request& req, httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host) {
        refuse(res, 421, "this server answers only to " + host);
        return Handled::Handled;
    }
    // The first visit: the token of the printed address becomes the cookie, and leaves the address.
    if (req.has_param("token")) {
        if (req.method != "GET" || req.path != "/" || req.get_param_value_count("token") != 1 ||
            !same_secret(req.get_param_value("token"), token)) {
            refuse(res, 403, "this is not the address owl web printed");
            return Handled::Handled;
        }
        res.status = 303;
        res.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Location", "/");
        return Handled::Handled;
    }
    bool carries_token = false;
    const auto cookies = req.headers.equal_range("Cookie");
    for (auto it = cookies.first; it != cookies.second; ++it) {
        if (const auto value = cookie_value(it->second, cookie); value && same_secret(*value, token)) carries_token = true;
    }
    if (!carries_token) {
        refuse(res, 403, "open the address owl web printed: this page is its owner's only");
        return Handled::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") return Handled::Unhandled;
    if (req.method != "POST") {
        refuse(res, 405, "only GET and POST are answered");
        res.set_header("Allow", "GET, HEAD, POST");
        return Handled::Handled;
    }
    // A change: only from a page this server gave out, with a body no form of another site can send.
    const std::string origin_header = req.get_header_value("Origin");
    const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
    if ((req.has_header("Origin") && origin_header != origin) || (req.has_header("Sec-Fetch-Site") && fetch_site != "same-origin")) {
        refuse(res, 403, "a change is taken only from the page itself");
        return Handled::Handled;
    }
    if (!is_json_content_type(req.get_header_value("Content-Type"))) {
        refuse(res, 415, "a change is asked for with a JSON body (Content-Type: application/json)");
        return Handled::Handled;
    }
    if (!pages.knows(req.get_header_value(std::string(WEB_PAGE_TOKEN_HEADER)))) {
        refuse(res, 403, "a change is taken only from a page this server gave out: load the page again");
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

void WebServer::State::secure_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cross-Origin-Opener-Policy", "same-origin");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    res.set_header("Cache-Control", "no-store");
}

void WebServer::State::serve_asset(const WebAsset& asset, httplib::Response& res) {
    if (asset.path != "/") {
        res.set_content(asset.body.data(), asset.body.size(), std::string(asset.content_type));
        return;
    }
    const auto page_token = pages.issue();
    if (!page_token) {
        refuse(res, 500, "the system gave no randomness for the page's token");
        return;
    }
    std::string page(asset.body);
    if (const std::size_t mark = page.find(kPageTokenMark); mark != std::string::npos) {
        page.replace(mark, kPageTokenMark.size(), *page_token);
    }
    set_body(res, std::move(page), asset.content_type);
}

void WebServer::State::stream_messages(httplib::Response& res) {
    std::shared_ptr<StreamListener> listener = stream->listen();
    if (!listener) {
        refuse(res, 503, "too many pages follow the stream already");
        return;
    }
    res.set_header("X-Accel-Buffering", "no");
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, listener, last_write](std::size_t, httplib::DataSink& sink) {
            if (*last_write == std::chrono::steady_clock::time_point{}) {
                // The page is told at once that it follows, and how soon to come back after a loss.
                *last_write = std::chrono::steady_clock::now();
                const std::string opened = "retry: 2000\nevent: ready\ndata: {}\n\n";
                return sink.write(opened.data(), opened.size());
            }
            const std::vector<StreamEvent> events = listener->take(kStreamLook);
            if (stopped || listener->ended()) {
                for (const StreamEvent& event : events) sink.write(event->data(), event->size());
                sink.done();
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (events.empty()) {
                if (now - *last_write < kStreamKeepAlive) return true;
                *last_write = now;
                constexpr std::string_view kComment = ": still here\n\n";
                return sink.write(kComment.data(), kComment.size());
            }
            *last_write = now;
            for (const StreamEvent& event : events) {
                if (!sink.write(event->data(), event->size())) return false;
            }
            return true;
        },
        [this, listener](bool) { stream->leave(listener); });
}

void WebServer::State::routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { secure_headers(res); });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) res.set_content(error_answer(res.status, httplib::detail::status_message(res.status)).json, "application/json");
    });
    for (const WebAsset& asset : web_assets()) {
        server.Get(std::string(asset.path), [this, &asset](const httplib::Request&, httplib::Response& res) { serve_asset(asset, res); });
    }
    const auto answer = [](httplib::Response& res, WebAnswer given) {
        res.status = given.status;
        set_body(res, std::move(given.json), "application/json");
    };
    const auto parameter = [](const httplib::Request& req) {
        return [&req](std::string_view name) -> std::optional<std::string> {
            const std::string key(name);
            if (!req.has_param(key)) return std::nullopt;
            std::string value = req.get_param_value(key);
            if (value.empty()) return std::nullopt;
            return value;
        };
    };
    const Home& home = options.home;
    server.Get("/api/agents", [&home, answer](const httplib::Request&, httplib::Response& res) { answer(res, agents_answer(home)); });
    server.Get("/api/log", [&home, answer, parameter](const httplib::Request& req, httplib::Response& res) {
        answer(res, log_answer(home, parameter(req)));
    });
    server.Get("/api/traffic", [&home, answer, parameter](const httplib::Request& req, httplib::Response& res) {
        answer(res, traffic_answer(home, parameter(req)));
    });
    server.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) { stream_messages(res); });
    server.Post("/api/send", [&home, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, send_answer(home, req.body));
    });
    server.Post("/api/stop", [&home, answer](const httplib::Request& req, httplib::Response& res) {
        answer(res, stop_answer(home, req.body));
    });
}

Result<std::unique_ptr<WebServer>> WebServer::start(WebOptions options) {
    std::string why;
    auto token = fresh_token(&why);
    if (!token) return fail(ErrorCode::System, "the system gave no randomness for the page's token: " + why);
    auto state = std::make_unique<State>(std::move(options), std::move(*token));
    auto stream = MessageStream::start(state->options.home);
    if (!stream) return std::unexpected(std::move(stream.error()));
    state->stream = std::move(*stream);

    httplib::Server& server = state->server;
    server.new_task_queue = [] { return new httplib::ThreadPool(WEB_THREADS); };
    // The port is this server's alone, as a listener's is (the library's default, SO_REUSEPORT,
    // would let another process of the same account share it).
    server.set_socket_options([](socket_t sock) { hold_port_alone(static_cast<std::intptr_t>(sock)); });
    server.set_read_timeout(WEB_READ_LIMIT);
    server.set_write_timeout(WEB_WRITE_LIMIT);
    // Said in each answer's Keep-Alive header; GuardedServer keeps to them.
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_payload_max_length(WEB_MOST_BODY_BYTES);
    state->routes();

    const std::uint16_t asked = state->options.port;
    int bound = asked == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", asked) ? asked : -1);
    if (bound <= 0) {
        state->stream->stop();
        return fail(ErrorCode::System, "cannot listen on 127.0.0.1:" + std::to_string(asked) +
                                           " (another program holds the port, or it is not allowed)");
    }
    state->port = static_cast<std::uint16_t>(bound);
    state->host = web_host(state->port);
    state->origin = "http://" + state->host;
    state->cookie = web_cookie_name(state->port);
    state->serving = std::thread([raw = state.get()] {
        raw->server.listen_after_bind();
        raw->served = true;
    });
    // stop() ends a server that runs; one whose thread has not yet begun would go on after it.
    while (!server.is_running() && !state->served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
}

WebServer::WebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebServer::~WebServer() {
    stop();
}

std::uint16_t WebServer::port() const {
    return state_->port;
}

std::string WebServer::url() const {
    return state_->origin + "/?token=" + state_->token;
}

const std::string& WebServer::token() const {
    return state_->token;
}

void WebServer::stop() {
    if (state_->stopped.exchange(true)) return;
    state_->stream->stop();
    state_->server.closing();
    state_->server.stop();
    if (state_->serving.joinable()) state_->serving.join();
}

}  // namespace kiv
