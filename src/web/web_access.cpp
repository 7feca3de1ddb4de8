/*
 * Picks apart the headers of a web request, compares secrets and remembers the tokens of pages
 * given out. The free functions keep no state; PageTokens shares one list between issue, which
 * adds to it, and knows, which searches it, both under the mutex.
 */
#include "web/web_access.h"

#include <algorithm>

#include "platform/random_bytes.h"

namespace kiv {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string web_host(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

std::string web_cookie_name(std::uint16_t port) {
    return "owl-web-" + std::to_string(port);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        // Without a semicolon find gives npos, which min turns into the rest of the header, so the
        // last pair needs no case of its own.
        const std::size_t end = std::min(header.find(';'), header.size());
        const std::string_view pair = trimmed(header.substr(0, end));
        header.remove_prefix(std::min(end + 1, header.size()));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        // The split is at the first equals sign, so "a=b=c" gives "b=c" for a; the first pair of
        // that name wins.
        if (trimmed(pair.substr(0, equals)) == name) return std::string(trimmed(pair.substr(equals + 1)));
    }
    return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // OR keeps every differing bit, so the loop needs no early exit.
        differ = static_cast<unsigned char>(differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    }
    return differ == 0;
}

bool is_json_content_type(std::string_view header) {
    const std::string_view type = trimmed(header.substr(0, std::min(header.find(';'), header.size())));
    constexpr std::string_view kJson = "application/json";
    // Only the header's side is lowered, so kJson must stay in lower case.
    return type.size() == kJson.size() &&
           std::ranges::equal(type, kJson, [](char a, char b) { return lower(a) == b; });
}

std::optional<std::string> fresh_token(std::string* error) {
    auto token = random_hex(WEB_TOKEN_BYTES);
    if (!token) {
        if (error) *error = token.error();
        return std::nullopt;
    }
    return std::move(*token);
}

std::optional<std::string> PageTokens::issue() {
    auto token = fresh_token(nullptr);
    if (!token) return std::nullopt;
    const std::lock_guard lock(mutex_);
    tokens_.push_back(*token);
    // The 65th token pushes out the oldest.
    if (tokens_.size() > kKept) tokens_.pop_front();
    return token;
}

bool PageTokens::knows(std::string_view token) const {
    const std::lock_guard lock(mutex_);
    // Every one is compared, so that the time taken says nothing of which one came close.
    bool known = false;
    // same_secret stands left of the ||, so it still runs once known is true.
    for (const std::string& kept : tokens_) known = same_secret(kept, token) || known;
    return known;
}

}  // namespace kiv
