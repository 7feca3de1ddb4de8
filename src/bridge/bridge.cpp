#include "bridge/bridge.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/host_name.h"

#ifdef KIV_HAVE_NATS
#include <nats/nats.h>
#endif

namespace kiv {
namespace {

constexpr std::size_t kLongestHostName = 64;

bool host_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

#ifdef KIV_HAVE_NATS
// The presence of the bridges: a key-value bucket with one key per host name, which a running bridge
// keeps fresh; a name is taken while its key is there.
constexpr const char* kHostsBucket = "kiv_hosts";
// How long a check waits for the server: a reachable one answers at once.
constexpr std::int64_t kConnectTimeoutMs = 3000;

template <typename T, void (*destroy)(T*)>
struct Destroyer {
    void operator()(T* handle) const { destroy(handle); }
};
template <typename T, void (*destroy)(T*)>
using Handle = std::unique_ptr<T, Destroyer<T, destroy>>;

std::string status_text(natsStatus status) {
    return natsStatus_GetText(status);
}
#endif

}  // namespace

bool is_bridge_host_name(std::string_view name) {
    return !name.empty() && name.size() <= kLongestHostName && std::ranges::all_of(name, host_name_character);
}

std::string default_bridge_host() {
    std::string name = host_name().value_or("");
    if (name.empty()) return "host";
    for (char& c : name) {
        if (!host_name_character(c)) c = '-';
    }
    if (name.size() > kLongestHostName) name.resize(kLongestHostName);
    return name;
}

std::string shown_url(std::string_view url) {
    // Each URL of a list on its own: "nats://user:secret@a:4222,nats://token@b:4222".
    std::string shown;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(url.find(',', start), url.size());
        std::string_view one = url.substr(start, end - start);
        const std::size_t scheme = one.find("://");
        const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
        const std::size_t at = one.find('@', authority);
        if (at != std::string_view::npos && one.find('/', authority) > at) {
            const std::string_view userinfo = one.substr(authority, at - authority);
            const std::size_t colon = userinfo.find(':');
            // "user:password" keeps the user; a lone token is all secret.
            const std::string kept = colon == std::string_view::npos ? "***" : std::string(userinfo.substr(0, colon)) + ":***";
            shown += std::string(one.substr(0, authority)) + kept + std::string(one.substr(at));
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
    BridgeCheckOutcome outcome;
    const std::string where = shown_url(server.url);
    natsOptions* raw_options = nullptr;
    if (natsOptions_Create(&raw_options) != NATS_OK) return fail(ErrorCode::System, "cannot make NATS options");
    const Handle<natsOptions, natsOptions_Destroy> options(raw_options);
    natsStatus status = natsOptions_SetURL(options.get(), server.url.c_str());
    if (status == NATS_OK) status = natsOptions_SetTimeout(options.get(), kConnectTimeoutMs);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options.get(), 0);
    if (status == NATS_OK && server.creds_file) {
        status = natsOptions_SetUserCredentialsFromFiles(options.get(), server.creds_file->c_str(), nullptr);
    }
    if (status == NATS_OK && server.tls_ca_file) {
        status = natsOptions_LoadCATrustedCertificates(options.get(), server.tls_ca_file->c_str());
        if (status == NATS_OK) status = natsOptions_SetSecure(options.get(), true);
    }
    if (status != NATS_OK) {
        outcome.problem = "the connection's settings were refused: " + status_text(status);
        return outcome;
    }
    natsConnection* raw_connection = nullptr;
    status = natsConnection_Connect(&raw_connection, options.get());
    const Handle<natsConnection, natsConnection_Destroy> connection(raw_connection);
    if (status != NATS_OK) {
        outcome.problem = "cannot connect to " + where + ": " + status_text(status);
        return outcome;
    }
    outcome.reachable = true;

    jsCtx* raw_js = nullptr;
    if (natsConnection_JetStream(&raw_js, connection.get(), nullptr) != NATS_OK) {
        outcome.problem = "cannot use JetStream on " + where;
        return outcome;
    }
    const Handle<jsCtx, jsCtx_Destroy> js(raw_js);
    jsAccountInfo* raw_account = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    status = js_GetAccountInfo(&raw_account, js.get(), nullptr, &js_error);
    const Handle<jsAccountInfo, jsAccountInfo_Destroy> account(raw_account);
    if (status != NATS_OK) {
        outcome.problem = "JetStream is not enabled on " + where + " (start the server with -js, or give the account JetStream)";
        return outcome;
    }
    outcome.jetstream = true;

    kvStore* raw_hosts = nullptr;
    status = js_KeyValue(&raw_hosts, js.get(), kHostsBucket);
    const Handle<kvStore, kvStore_Destroy> hosts(raw_hosts);
    if (status == NATS_NOT_FOUND) {
        outcome.name_free = true;  // no bridge has run on this server yet
        return outcome;
    }
    if (status != NATS_OK) {
        outcome.problem = "cannot read the bridges' presence on " + where + ": " + status_text(status);
        return outcome;
    }
    kvEntry* raw_entry = nullptr;
    const std::string key(host);
    status = kvStore_Get(&raw_entry, hosts.get(), key.c_str());
    const Handle<kvEntry, kvEntry_Destroy> entry(raw_entry);
    if (status == NATS_NOT_FOUND) {
        outcome.name_free = true;
        return outcome;
    }
    if (status != NATS_OK) {
        outcome.problem = "cannot read the bridges' presence on " + where + ": " + status_text(status);
        return outcome;
    }
    const auto seen = std::chrono::system_clock::now() -
                      std::chrono::system_clock::time_point(std::chrono::nanoseconds(kvEntry_Created(entry.get())));
    outcome.problem = "a bridge goes by " + key + " already (seen " +
                      std::to_string(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(seen).count())) +
                      " s ago)";
    return outcome;
#endif
}

}  // namespace kiv
