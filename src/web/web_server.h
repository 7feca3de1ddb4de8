#pragma once

// The supervision page of a home (`owl web`): an HTTP server on 127.0.0.1 only, serving the page
// built into the program (web/assets/) and what its script asks for (web_api.h), with the live stream
// of messages as server-sent events (web_stream.h). Who may come in is web_access.h's: this account's
// connections only, to 127.0.0.1:PORT by that name, with the access token of the address the server
// gives, and, for a change, a JSON body and the token of a page it served.
//
// Every answer forbids the browser to run script or load anything that is not the server's own
// (Content-Security-Policy), to guess a type (nosniff), to send the address on (no-referrer) and to
// show the page in a frame.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kiv/errors.h"
#include "kiv/home.h"

namespace kiv {

// The longest request body taken: a message a person types, with room to spare; a longer one is
// refused (413) before it is read.
inline constexpr std::size_t WEB_MOST_BODY_BYTES = std::size_t{1} << 20;

// How long the server waits for a request's bytes, and for a reader to take an answer's, before it
// closes the connection.
inline constexpr std::chrono::seconds WEB_READ_LIMIT{5};
inline constexpr std::chrono::seconds WEB_WRITE_LIMIT{5};

// The threads that answer requests: the pages' live streams hold one each (WEB_MOST_LISTENERS at
// most), the rest answer everything else.
inline constexpr std::size_t WEB_THREADS = 16;

struct WebOptions {
    Home home;
    std::uint16_t port = 0;  // 0: a free port the system chooses
    // Told what the server refused and why (another account's connection), from its threads; safe to
    // call from several.
    std::function<void(const std::string&)> report = {};
};

class WebServer {
public:
    // Listens on 127.0.0.1 and serves on threads of its own until stopped. The errors: System when
    // the port cannot be listened on (taken, not allowed), or the system gives no randomness for the
    // token; the LogFollower's when the home's spools cannot be followed.
    static Result<std::unique_ptr<WebServer>> start(WebOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    std::uint16_t port() const;
    // The page's address with its access token, which opens it: "http://127.0.0.1:PORT/?token=…".
    std::string url() const;
    // The access token alone.
    const std::string& token() const;

    // Ends every live stream, stops taking connections and waits for the requests under way.
    void stop();

    struct State;

private:
    explicit WebServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kiv
