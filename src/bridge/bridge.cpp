/*
 * Turns a server setting into a NATS connection that asks its questions once and ends, and words
 * what it finds for a person to read. Checking and provisioning share the same path: connect_once
 * makes the connection and its JetStream context, then each asks the server step by step and stops
 * at the first step that fails. Messages that name the server's URL take it from shown_url, which
 * splits a list with next_url so that each URL's user part is hidden separately. Without the NATS
 * client, both public calls return an error at once.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "bridge/bridge_settings.h"
#include "bridge/nats_options.h"
#include "platform/host_name.h"

namespace kiv {

std::string default_bridge_host() {
    std::string name = host_name().value_or("");
    if (name.empty()) return "host";
    // Each byte is tested as a name of its own, so one refused byte becomes one '-' and the length
    // stays as it was until the cut below.
    for (char& c : name) {
        if (!is_bridge_host_name(std::string_view(&c, 1))) c = '-';
    }
    if (name.size() > LONGEST_BRIDGE_HOST_NAME) name.resize(LONGEST_BRIDGE_HOST_NAME);
    return name;
}

namespace {

// Where the URL of a list that starts at or after `from` begins: a comma followed by a scheme
// ("nats://", "tls://"). A comma elsewhere may be a password's.
std::size_t next_url(std::string_view list, std::size_t from) {
    for (std::size_t comma = list.find(',', from); comma != std::string_view::npos; comma = list.find(',', comma + 1)) {
        const std::size_t scheme_end = list.find("://", comma + 1);
        // With no "://" after this comma there is none after a later one either, so the search can
        // end.
        if (scheme_end == std::string_view::npos) return std::string_view::npos;
        const std::string_view scheme = list.substr(comma + 1, scheme_end - comma - 1);
        const bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                               std::ranges::all_of(scheme, [](char c) {
                                   return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                               });
        if (is_scheme) return comma;
    }
    return std::string_view::npos;
}

#ifdef KIV_HAVE_NATS

// A connection that is not made again once lost (check_bridge and provision_bridges ask, then end)
// and its JetStream context.
struct OneConnection {
    natsStatus status = NATS_OK;  // why there is no connection
    NatsConnection connection;
    // Declared after the connection so that it is destroyed first: the context works through that
    // connection.
    NatsHandle<jsCtx, jsCtx_Destroy> js;  // none when the server gives no JetStream context
};

// The error: settings the client refused (nothing was tried).
Result<OneConnection> connect_once(const BridgeServer& server, std::string_view inbox_prefix) {
    // Two kinds of failure leave here: refused settings as the error, a failed connection as a
    // value whose status says why. Callers must look at both before they use the connection.
    auto options = nats_options(server, inbox_prefix);
    if (!options) return fail(ErrorCode::System, options.error());
    OneConnection made;
    made.status = natsOptions_SetMaxReconnect(options->get(), 0);
    natsConnection* raw_connection = nullptr;
    if (made.status == NATS_OK) made.status = natsConnection_Connect(&raw_connection, options->get());
    made.connection.reset(raw_connection);
    if (made.status != NATS_OK) return made;
    jsCtx* raw_js = nullptr;
    // A failure here leaves status at NATS_OK and js empty, so callers test js separately.
    if (natsConnection_JetStream(&raw_js, made.connection.get(), nullptr) == NATS_OK) made.js.reset(raw_js);
    return made;
}

#endif

}  // namespace

std::string shown_url(std::string_view url) {
    // Each URL of a list on its own: "nats://user:secret@a:4222,nats://token@b:4222". Everything between
    // "://" and a URL's last "@" is hidden, whatever it holds ("/", "@", "," and "%40" may all be a
    // password's): a user name is hidden with it.
    std::string shown;
    for (std::size_t start = 0;;) {
        // The min turns npos, meaning no further URL, into the end of the list, which also ends
        // the loop below.
        const std::size_t end = std::min(next_url(url, start), url.size());
        const std::string_view one = url.substr(start, end - start);
        const std::size_t scheme = one.find("://");
        const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
        const std::size_t at = one.rfind('@');
        // An '@' counts only after the scheme. A URL without one is hidden from its start:
        // "user:pw@a:4222" becomes "***@a:4222".
        if (at != std::string_view::npos && at >= authority) {
            shown += std::string(one.substr(0, authority)) + "***" + std::string(one.substr(at));
        } else {
            shown += one;
        }
        if (end == url.size()) break;
        shown += ',';
        start = end + 1;
    }
    return shown;
}

Result<BridgeCheckOutcome> check_bridge(const BridgeServer& server, std::string_view host) {
#ifndef KIV_HAVE_NATS
    (void)server;
    (void)host;
    return fail(ErrorCode::System, "this build of kiv has no NATS client: owl bridge runs on Linux");
#else
    // The flags start false and are set in order as each step succeeds, so an early return leaves
    // the later ones false. What the server refuses is told in the outcome, not as an error.
    BridgeCheckOutcome outcome;
    const std::string where = shown_url(server.url);
    const auto connected = connect_once(server, nats_inbox_prefix(host));
    if (!connected) return std::unexpected(connected.error());  // nothing was tried
    if (connected->status != NATS_OK) {
        // A server that answered and refused (the credentials, its TLS) is reachable.
        outcome.reachable = !nats_unreachable(connected->status);
        outcome.problem = nats_connect_failure(server, connected->status);
        return outcome;
    }
    outcome.reachable = true;
    outcome.admitted = true;

    if (!connected->js) {
        outcome.problem = "cannot use JetStream on " + where;
        return outcome;
    }
    jsCtx* const js = connected->js.get();
    jsAccountInfo* raw_account = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    natsStatus status = js_GetAccountInfo(&raw_account, js, nullptr, &js_error);
    // The handle takes the result before the status is looked at, so that each return below
    // releases it; the bucket and the entry are held likewise.
    const NatsHandle<jsAccountInfo, jsAccountInfo_Destroy> account(raw_account);
    if (status != NATS_OK) {
        outcome.problem = "JetStream is not enabled on " + where + " (start the server with -js, or give the account JetStream)";
        return outcome;
    }
    outcome.jetstream = true;

    kvStore* raw_hosts = nullptr;
    status = js_KeyValue(&raw_hosts, js, BRIDGE_HOSTS_BUCKET);
    const NatsHandle<kvStore, kvStore_Destroy> hosts(raw_hosts);
    if (status == NATS_NOT_FOUND) {
        outcome.name_free = true;  // no bridge has run on this server yet
        return outcome;
    }
    if (status != NATS_OK) {
        outcome.problem = "cannot read the bridges' presence on " + where + ": " + nats_status_text(status);
        return outcome;
    }
    kvEntry* raw_entry = nullptr;
    // The C client needs a terminated string, which a string_view does not promise.
    const std::string key(host);
    status = kvStore_Get(&raw_entry, hosts.get(), key.c_str());
    const NatsHandle<kvEntry, kvEntry_Destroy> entry(raw_entry);
    if (status == NATS_NOT_FOUND) {
        outcome.name_free = true;
        return outcome;
    }
    if (status != NATS_OK) {
        outcome.problem = "cannot read the bridges' presence on " + where + ": " + nats_status_text(status);
        return outcome;
    }
    // The entry's creation time is in nanoseconds since the epoch and set by the server. If its
    // clock runs 3 s ahead of this machine's, the difference can be negative, and is then shown as
    // 0.
    const auto seen = std::chrono::system_clock::now() -
                      std::chrono::system_clock::time_point(std::chrono::nanoseconds(kvEntry_Created(entry.get())));
    outcome.problem = "a bridge goes by " + key + " already (seen " +
                      std::to_string(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(seen).count())) +
                      " s ago)";
    return outcome;
#endif
}

Result<std::vector<ProvisionStep>> provision_bridges(const BridgeServer& server, const std::vector<std::string>& hosts) {
#ifndef KIV_HAVE_NATS
    (void)server;
    (void)hosts;
    return fail(ErrorCode::System, "this build of kiv has no NATS client: owl bridge runs on Linux");
#else
    // All names are checked before connecting, so that a bad one late in the list leaves nothing
    // half made on the server.
    for (const std::string& host : hosts) {
        if (!is_bridge_host_name(host)) return fail(ErrorCode::InvalidInput, "invalid host name '" + host + "'");
    }
    const std::string where = shown_url(server.url);
    const auto connected = connect_once(server, NATS_PROVISION_INBOX);
    if (!connected) return std::unexpected(connected.error());
    if (connected->status != NATS_OK) {
        return fail(ErrorCode::System, "cannot connect to " + where + ": " + nats_status_text(connected->status));
    }
    if (!connected->js) return fail(ErrorCode::System, "cannot use JetStream on " + where);
    jsCtx* const js = connected->js.get();
    std::vector<ProvisionStep> steps;
    // Records a step only when it succeeded, and tells the caller whether to go on. On a failure
    // the steps so far are not returned, though what they made stays on the server.
    const auto step = [&](const std::string& what, const std::expected<bool, SettingProblem>& done) -> bool {
        if (done) steps.push_back({what, *done});
        return done.has_value();
    };
    std::chrono::nanoseconds ttl{0};
    // The stream comes before the consumers, since a JetStream consumer exists only on a stream.
    if (const auto done = ensure_stream(js); !step("the stream " + std::string(BRIDGE_STREAM), done)) {
        return fail(ErrorCode::System, done.error().text);
    }
    if (const auto done = ensure_bucket(js, ttl); !step("the presence bucket " + std::string(BRIDGE_HOSTS_BUCKET), done)) {
        return fail(ErrorCode::System, done.error().text);
    }
    // Two hosts give four steps: stream, bucket and two consumers. An empty list gives the first
    // two.
    for (const std::string& host : hosts) {
        ConsumerFacts facts;
        if (const auto done = ensure_consumer(js, host, facts); !step("the consumer " + consumer_name(host), done)) {
            return fail(ErrorCode::System, done.error().text);
        }
    }
    return steps;
#endif
}

}  // namespace kiv
