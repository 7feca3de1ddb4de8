// The doctor's checks of the databases: the registry, with a TCP probe of every registered agent,
// and the size of every agent's spool.

#include <cfenv>
#include <cmath>
#include <filesystem>

#include "doctor/doctor_checks.h"
#include "kiv/doctor.h"
#include "kiv/home.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/socket_address.h"
#include "store/files.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/registry.h"
#include "store/spool.h"

namespace kiv {

std::string kilobytes_text(std::int64_t length) {
    // nearbyint rounds in the current mode, which is to nearest with ties to even unless changed.
    const double kilobytes = static_cast<double>(length) / 1024.0;
    return std::to_string(static_cast<long long>(std::nearbyint(kilobytes)));
}

CheckLine check_registry(const Home& home, bool fix) {
    const std::filesystem::path owlery = ensure_dir(home.owlery(), "Failed to create owlery directory");
    const std::filesystem::path registry_file = owlery / ".registry";
    if (!path_exists(registry_file)) return pass_line("registry", "no registry database (normal if never used TCP)");

    const RegistryListing listing = list_registry_rows(registry_file);
    if (listing.open_error) return fail_line("registry", "cannot open registry: " + listing.open_error->message);
    if (!listing.has_agents_table) return pass_line("registry", "empty registry (no agents table)");
    if (listing.rows.empty()) return pass_line("registry", "no entries");

    std::uint32_t alive = 0;
    std::uint32_t stale = 0;
    std::uint32_t stale_but_running = 0;  // the cleanup keeps these: only a dead process loses its row
    for (const RegistryRow& row : listing.rows) {
        const bool process_runs = process_alive(row.pid);
        // An address that does not parse is probed at 127.0.0.1 port 0, which never connects.
        const SocketAddress address = parse_socket_address(row.address).value_or(loopback_port_zero());
        const bool answers = connect_tcp(address, home.limits.probe).has_value();  // closed at once
        if (answers && process_runs) {
            ++alive;
        } else {
            ++stale;
            if (process_runs) ++stale_but_running;
        }
    }
    if (stale == 0) return pass_line("registry", std::to_string(alive) + " entries, all healthy");
    std::string detail = std::to_string(alive) + " alive, " + std::to_string(stale) + " stale";
    if (fix) {
        // Says what the cleanup really did: rows whose process still runs are kept.
        const auto removed = remove_stale_agents(owlery);
        if (!removed) {
            detail += " -- cleanup failed: " + removed.error().message;
        } else {
            detail += " -- cleaned " + std::to_string(*removed);
            if (stale_but_running > 0) detail += ", kept " + std::to_string(stale_but_running) + " (process running)";
        }
    }
    return warn_line("registry", detail);
}

CheckLines check_spools(const Home& home, const OwleryScan& scan) {
    CheckLines lines;
    const std::filesystem::path owlery = home.owlery();
    for (const PerchEntry& entry : enumerate_perches(scan)) {
        // The spool where perch_path puts it, not where discovery found the info file. Where that
        // perch does not exist there is no spool to weigh, and none is created.
        const auto stats = spool_stats(perch_path_in(owlery, entry.id));
        if (!stats) continue;
        std::string detail;
        if (stats->message_count > SPOOL_MAX_MESSAGES || stats->body_length > SPOOL_MAX_BODY_LENGTH) {
            detail = std::to_string(stats->message_count) + " messages, " + kilobytes_text(stats->body_length) +
                     "KB -- consider draining";
        }
        // Parked messages wait for a person: their listener no longer tries them by itself.
        if (stats->parked > 0) {
            detail += (detail.empty() ? "" : "; ") + std::to_string(stats->parked) +
                      (stats->parked == 1 ? " message parked" : " messages parked") +
                      " after failed hand-overs -- see owl log " + entry.id + ", then owl retry " + entry.id;
        }
        if (!detail.empty()) lines.push_back(warn_line("spool:" + entry.id, detail));
    }
    if (lines.empty()) lines.push_back(pass_line("spool capacity", "all spools within limits"));
    return lines;
}

}  // namespace kiv
