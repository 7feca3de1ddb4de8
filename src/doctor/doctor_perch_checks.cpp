// The doctor's checks of the perches in the owlery: stale ready markers, offline agents, flat
// duplicates of nested perches, psyches without a parent and workers that are not live.

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "doctor/doctor_checks.h"
#include "platform/error_text.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/files.h"
#include "store/info_file.h"
#include "store/liveness.h"
#include "store/perch_discovery.h"
#include "store/perch_path.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool is_nested_path(const fs::path& dir) {
    return path_to_utf8(dir.parent_path().filename()) == "nested";
}

// Why a flat duplicate must stay although its agent is gone: messages still wait in its spool (send
// queues there for a flat id), or its spool cannot be read to tell. Absent when it may go.
std::optional<std::string> reason_to_keep(const fs::path& flat) {
    if (!path_exists(flat / "spool.db")) return std::nullopt;
    const auto pending = pending_count(flat);
    if (!pending) return "its spool cannot be read: " + pending.error().message;
    if (*pending <= 0) return std::nullopt;
    return std::to_string(*pending) + (*pending == 1 ? " queued message" : " queued messages");
}

}  // namespace

CheckLines check_stale_perches(bool fix, const OwleryScan& scan) {
    if (!scan.perches) return {warn_line("stale perches", "could not read owlery directory")};

    CheckLines lines;
    std::uint32_t active = 0;
    for (const ScannedDir* candidate : scan.dirs()) {
        const fs::path& dir = candidate->dir;
        const fs::path ready = dir / "ready";
        if (!path_exists(ready)) continue;
        if (doctor_counts_active(candidate->info)) {
            ++active;
            continue;
        }
        std::string detail = "stale (pid + parent_pid dead)";
        if (fix) {
            const std::error_code error = remove_file(ready);
            detail = error ? "stale -- could not remove ready file: " + error_text(error) : "stale -- removed ready file";
        }
        lines.push_back(warn_line("perch:" + path_display(dir.filename()), detail));
    }
    if (lines.empty()) lines.push_back(pass_line("stale perches", std::to_string(active) + " active, 0 stale"));
    return lines;
}

CheckLines check_offline_perches(const OwleryScan& scan) {
    CheckLines lines;
    for (const PerchEntry& entry : enumerate_perches(scan)) {
        // A nested worker's id is a worker id too, so this covers flat and nested workers alike.
        if (is_worker_id(entry.id) || perch_is_live(entry.dir, entry.info)) continue;
        std::string label;
        if (entry.info.state == AgentState::Listener || entry.info.state == AgentState::Live) {
            label = "self";
        } else if (entry.info.state == AgentState::Psyche) {
            label = "psyche";
        } else {
            continue;
        }
        lines.push_back(warn_line("perch:" + entry.id, "OFFLINE " + label + " perch (persists per D-05)"));
    }
    return lines;
}

CheckLines check_duplicate_perches(bool fix, const OwleryScan& scan) {
    // Every directory with an info file (valid or not), flat and nested, grouped by name in
    // collection order. The map sorts the names, which gives the warn lines a stable order.
    std::map<std::string, std::vector<const ScannedDir*>> groups;
    for (const ScannedDir* scanned : scan.dirs()) {
        const auto name = path_to_utf8(scanned->dir.filename());
        if (name && (scanned->info || path_exists(scanned->dir / "info.json"))) groups[*name].push_back(scanned);
    }

    CheckLines lines;
    for (const auto& [name, found] : groups) {
        const auto nested = [](const ScannedDir* dir) { return is_nested_path(dir->dir); };
        const auto flat = std::ranges::find_if_not(found, nested);
        const bool has_nested = std::ranges::any_of(found, nested);
        if (flat == found.end() || !has_nested) continue;

        std::string detail = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
        const fs::path& flat_dir = (*flat)->dir;
        const bool live = perch_is_live(**flat);
        // Removing the directory would delete its spool: queued messages are never thrown away.
        const auto keep = live ? std::nullopt : reason_to_keep(flat_dir);
        if (keep) {
            detail += " (kept: " + *keep + ")";
        } else if (fix) {
            if (!live && !remove_directory_tree(flat_dir)) detail += " (auto-cleaned)";
        } else if (live) {
            detail += " (pid alive \u2014 manual cleanup pending death)";
        } else {
            detail += " (pid dead \u2014 pass --fix to auto-clean)";
        }
        lines.push_back(warn_line("perch:" + name, detail));
    }
    if (lines.empty()) lines.push_back(pass_line("duplicate perches", "no flat+nested duplicates detected"));
    return lines;
}

CheckLines check_orphan_psyches(const OwleryScan& scan) {
    CheckLines lines;
    for (const PerchEntry& entry : enumerate_perches(scan)) {
        if (!is_nested_psyche_perch(entry.dir)) continue;
        const fs::path parent = entry.dir.parent_path().parent_path();
        if (parent.empty()) continue;
        if (path_exists(parent / "info.json")) continue;  // present counts, even when it does not parse
        const auto parent_name = path_to_utf8(parent.filename());
        const std::string shown = parent_name && !parent_name->empty() ? *parent_name : "?";
        lines.push_back(
            warn_line("perch:" + entry.id, "orphan psyche " + entry.id + " under missing parent " + shown));
    }
    if (lines.empty()) lines.push_back(pass_line("orphan psyches", "all psyche perches have a present parent Self"));
    return lines;
}

CheckLine check_orphan_workers(const OwleryScan& scan) {
    std::uint32_t orphans = 0;
    if (scan.perches) {
        for (const ScannedPerch& perch : *scan.perches) {
            const auto name = path_to_utf8(perch.flat.dir.filename());
            if (name && is_worker_id(*name) && !perch_is_live(perch.flat)) ++orphans;
            for (const ScannedDir& nested : perch.nested) {
                if (is_nested_worker_perch(nested.dir) && !perch_is_live(nested)) ++orphans;
            }
        }
    }
    if (orphans > 0) {
        return warn_line("orphan workers", std::to_string(orphans) +
                                               " orphan worker perches detected (cleaned at next $LIVE start or signoff)");
    }
    return pass_line("orphan workers", "no orphan worker perches detected");
}

}  // namespace kiv
