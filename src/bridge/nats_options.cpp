#ifdef KIV_HAVE_NATS

#include "bridge/nats_options.h"

namespace kiv {

std::string nats_status_text(natsStatus status) {
    // The client's own words for the last failure of this thread, when it is this one: the server's
    // reason (a limit named), the file that could not be read. The client writes where in its
    // source it failed first, "(js.c:535): ", which says nothing to a person.
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    std::string_view words = detail == nullptr ? "" : detail;
    if (words.starts_with('(')) {
        if (const std::size_t end = words.find("): "); end != std::string_view::npos) words.remove_prefix(end + 3);
    }
    if (last == status && !words.empty()) return std::string(words);
    return natsStatus_GetText(status);
}

std::string nats_inbox_prefix(std::string_view host) {
    return "_kiv_inbox." + std::string(host);
}

std::expected<NatsOptions, std::string> nats_options(const BridgeServer& server, std::string_view inbox_prefix) {
    natsOptions* raw_options = nullptr;
    if (natsOptions_Create(&raw_options) != NATS_OK) return std::unexpected("cannot make NATS options");
    NatsOptions options(raw_options);
    natsStatus status = natsOptions_SetURL(options.get(), server.url.c_str());
    if (status == NATS_OK) status = natsOptions_SetTimeout(options.get(), NATS_CONNECT_TIMEOUT_MS);
    if (status == NATS_OK) status = natsOptions_SetCustomInboxPrefix(options.get(), std::string(inbox_prefix).c_str());
    if (status == NATS_OK && server.creds_file) {
        status = natsOptions_SetUserCredentialsFromFiles(options.get(), server.creds_file->c_str(), nullptr);
    }
    if (status == NATS_OK && server.tls_ca_file) {
        status = natsOptions_LoadCATrustedCertificates(options.get(), server.tls_ca_file->c_str());
        if (status == NATS_OK) status = natsOptions_SetSecure(options.get(), true);
    }
    if (status != NATS_OK) return std::unexpected("the connection's settings were refused: " + nats_status_text(status));
    return options;
}

}  // namespace kiv

#endif
