#pragma once

// The rules by which the web page's server lets a request in: the page is its owner's alone. Each is
// a plain function of what the request says, so that the server applies them in one place and in
// one order (web_server.cpp):
//
//   1. The connection is this account's (the peer-owner rule of every door on loopback: PeerGate).
//   2. The Host header is exactly 127.0.0.1:PORT, the address the server is bound to and the one its
//      URL names: a page of another site whose name was made to point at 127.0.0.1 (DNS rebinding)
//      sends its own name. "localhost" is refused too: it is a second origin, with a cookie jar of its
//      own, which the printed address never leads to.
//   3. It carries the access token: in the cookie the first visit set, or, on that first visit, in
//      the address (which is then dropped by a redirect).
//   4. A request that changes something (send, stop) is a POST with a JSON body
//      (Content-Type: application/json) and the token of a page the server gave out, in a header:
//      a form of another site can send neither the header nor that type without the browser asking
//      first (CORS), which this server never allows.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The bytes of randomness in the access token and in each page's token (as hex, twice as many
// characters): beyond guessing, online or off.
inline constexpr std::size_t WEB_TOKEN_BYTES = 32;

// The header a page's script sends its page token in.
inline constexpr std::string_view WEB_PAGE_TOKEN_HEADER = "X-Owl-Page-Token";

// The Host header that the server at `port` takes; any other is refused.
std::string web_host(std::uint16_t port);

// The name of the cookie that carries the access token of the server at `port`: a cookie is the
// host's whatever the port, so that two servers side by side (two homes) each need their own name.
std::string web_cookie_name(std::uint16_t port);

// The value of the cookie `name` in a Cookie header ("a=1; owl-web-8080=…"), absent when it has none.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// Whether two secrets are the same, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

// Whether a Content-Type header says JSON: "application/json", with parameters or not, in any case.
bool is_json_content_type(std::string_view header);

// A fresh secret of WEB_TOKEN_BYTES as lower-case hex; the error says why the system gave no
// randomness.
std::optional<std::string> fresh_token(std::string* error);

// The tokens of the pages the server gave out, the newest so many: a page's script sends its own with
// every change it asks for. A page older than all of them (reloaded elsewhere since, many times) is
// told to load again. Safe from several threads.
class PageTokens {
public:
    // How many pages' tokens are known at once.
    static constexpr std::size_t kKept = 64;

    // A new page's token; absent when the system gave no randomness.
    std::optional<std::string> issue();
    bool knows(std::string_view token) const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> tokens_;
};

}  // namespace kiv
