#ifdef KIV_HAVE_NATS

#include "bridge/nats_options.h"

#include <filesystem>
#include <optional>
#include <system_error>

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

namespace {

// Why a file the settings name cannot be read, before the client tries (which says "(null)" for
// certificates it did not find); nothing when it is there.
std::optional<std::string> unreadable(const std::string& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error || !std::filesystem::exists(status)) return std::string("no such file");
    if (std::filesystem::is_directory(status)) return std::string("it is a directory");
    return std::nullopt;
}

// The client's words for a file it could not use, without its own lead ("Error loading trusted
// certificates 'FILE': ").
std::string file_problem(natsStatus status) {
    std::string text = nats_status_text(status);
    if (const std::size_t quote = text.find("': "); quote != std::string::npos) text.erase(0, quote + 3);
    return text;
}

}  // namespace

bool nats_unreachable(natsStatus status) {
    return status == NATS_NO_SERVER || status == NATS_TIMEOUT || status == NATS_IO_ERROR;
}

std::string nats_connect_failure(const BridgeServer& server, natsStatus status) {
    const std::string where = shown_url(server.url);
    const std::string detail = nats_status_text(status);
    if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) {
        return "the server at " + where + " refused the credentials: " + detail;
    }
    // The client reads the credentials file as it connects: a file it cannot use is said so.
    if (status == NATS_ERR && server.creds_file) {
        return "the credentials file " + *server.creds_file + " (--creds) cannot be used: " + file_problem(status);
    }
    if (status == NATS_SSL_ERROR) return "the TLS of " + where + " failed: " + detail;
    if (nats_unreachable(status)) return "not reachable at " + where + ": " + detail;
    return "cannot connect to " + where + ": " + detail;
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
    if (status != NATS_OK) return std::unexpected("the connection's settings were refused: " + nats_status_text(status));
    if (server.creds_file) {
        if (const auto problem = unreadable(*server.creds_file)) {
            return std::unexpected("cannot read the credentials file " + *server.creds_file + " (--creds): " + *problem);
        }
        status = natsOptions_SetUserCredentialsFromFiles(options.get(), server.creds_file->c_str(), nullptr);
        if (status != NATS_OK) {
            return std::unexpected("the credentials file " + *server.creds_file + " (--creds) cannot be used: " + file_problem(status));
        }
    }
    if (server.tls_ca_file) {
        if (const auto problem = unreadable(*server.tls_ca_file)) {
            return std::unexpected("cannot read the certificates file " + *server.tls_ca_file + " (--tls-ca): " + *problem);
        }
        status = natsOptions_LoadCATrustedCertificates(options.get(), server.tls_ca_file->c_str());
        if (status != NATS_OK) {
            return std::unexpected("the certificates in " + *server.tls_ca_file + " (--tls-ca) cannot be used: " + file_problem(status));
        }
        status = natsOptions_SetSecure(options.get(), true);
        if (status != NATS_OK) return std::unexpected("the connection's settings were refused: " + nats_status_text(status));
    }
    return options;
}

}  // namespace kiv

#endif
