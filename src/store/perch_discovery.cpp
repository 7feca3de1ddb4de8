#include "store/perch_discovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/files.h"
#include "store/perch_path.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// A perch whose "nested" is missing or cannot be listed simply has no nested perches; it does not
// fail the scan.
std::vector<fs::path> subdirectories(const fs::path& dir) {
    return list_subdirectories(dir).value_or(std::vector<fs::path>{});
}

// Ids are text, so a directory whose name is not valid Unicode is left out even with a valid info
// file. The info is copied because the scan stays the caller's.
void load_perch(const ScannedDir& scanned, std::vector<PerchEntry>& found) {
    if (!scanned.info) return;
    auto id = path_to_utf8(scanned.dir.filename());
    if (!id || id->empty()) return;
    found.push_back(PerchEntry{std::move(*id), *scanned.info, scanned.dir});
}

ScannedDir scanned(fs::path dir) {
    // The read must come before `dir` is moved into the result.
    auto info = read_info_json(dir);
    return ScannedDir{std::move(dir), std::move(info)};
}

// The path's own name when its parent is named exactly "nested".
std::optional<std::string> name_under_nested(const fs::path& path) {
    const auto parent_name = path_to_utf8(path.parent_path().filename());
    if (!parent_name || *parent_name != "nested") return std::nullopt;
    auto name = path_to_utf8(path.filename());
    if (!name || name->empty()) return std::nullopt;
    return name;
}

bool is_nested(const PerchEntry& entry) {
    // A name that cannot be converted is absent and compares unequal, so such a perch counts as
    // flat.
    return path_to_utf8(entry.dir.parent_path().filename()) == "nested";
}

}  // namespace

std::optional<std::vector<fs::path>> list_subdirectories(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    std::vector<fs::path> found;
    // An entry that cannot be read ends the listing here; what was read so far stands. The entry's
    // type comes from the listing itself where it can (no stat per entry); links are followed.
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        // A separate error code, so that an entry whose type cannot be told is passed over;
        // sharing `error` would end the loop.
        std::error_code type_error;
        if (it->is_directory(type_error)) found.push_back(it->path());
    }
    return found;
}

std::optional<std::vector<PerchDirs>> try_scan_perch_dirs(const Home& home) {
    auto owlery = list_subdirectories(home.owlery());
    if (!owlery) return std::nullopt;
    std::vector<PerchDirs> found;
    for (fs::path& dir : *owlery) {
        auto nested = subdirectories(dir / "nested");
        found.push_back(PerchDirs{std::move(dir), std::move(nested)});
    }
    return found;
}

// Takes the scan by value so the paths can be moved out. A perch a with nested b and c, followed
// by d, gives a, b, c, d.
std::vector<fs::path> flatten_perch_dirs(std::vector<PerchDirs> perches) {
    std::vector<fs::path> dirs;
    for (PerchDirs& perch : perches) {
        dirs.push_back(std::move(perch.dir));
        for (fs::path& nested : perch.nested) dirs.push_back(std::move(nested));
    }
    return dirs;
}

std::vector<PerchDirs> scan_perch_dirs(const Home& home) {
    return try_scan_perch_dirs(home).value_or(std::vector<PerchDirs>{});
}

OwleryScan OwleryScan::take(const Home& home) {
    OwleryScan scan;
    auto perches = try_scan_perch_dirs(home);
    if (!perches) return scan;
    scan.perches.emplace();
    for (PerchDirs& perch : *perches) {
        ScannedPerch entry{scanned(std::move(perch.dir)), {}};
        for (fs::path& nested : perch.nested) entry.nested.push_back(scanned(std::move(nested)));
        scan.perches->push_back(std::move(entry));
    }
    return scan;
}

// The pointers lead into this scan, so they hold only while it lives and its lists are unchanged.
std::vector<const ScannedDir*> OwleryScan::dirs() const {
    std::vector<const ScannedDir*> all;
    if (!perches) return all;
    for (const ScannedPerch& perch : *perches) {
        all.push_back(&perch.flat);
        for (const ScannedDir& nested : perch.nested) all.push_back(&nested);
    }
    return all;
}

std::vector<PerchEntry> enumerate_perches() {
    return enumerate_perches(environment_home());
}

std::vector<PerchEntry> enumerate_perches(const Home& home) {
    return enumerate_perches(OwleryScan::take(home));
}

std::vector<PerchEntry> enumerate_perches(const OwleryScan& scan) {
    std::vector<PerchEntry> found;
    for (const ScannedDir* dir : scan.dirs()) load_perch(*dir, found);

    // The nested ids are gathered in full first, since a flat perch can be listed before its twin,
    // and the twin may sit under any parent. Only entries with a valid info file are here, so a
    // nested directory without one does not displace the flat perch. Nested perches sharing an id
    // under different parents all stay.
    std::set<std::string, std::less<>> nested_ids;
    for (const PerchEntry& entry : found) {
        if (is_nested(entry)) nested_ids.insert(entry.id);
    }
    std::erase_if(found, [&](const PerchEntry& entry) { return !is_nested(entry) && nested_ids.contains(entry.id); });
    return found;
}

bool is_nested_psyche_perch(const fs::path& path) {
    const auto name = name_under_nested(path);
    return name && name->ends_with("-psyche");
}

bool is_nested_worker_perch(const fs::path& path) {
    const auto name = name_under_nested(path);
    return name && is_worker_id(*name);
}

std::vector<NamedPerch> every_spool_perch(const Home& home) {
    std::vector<NamedPerch> perches;
    std::set<std::filesystem::path> seen;
    const std::filesystem::path owlery = home.owlery();
    for (const std::filesystem::path& dir : flatten_perch_dirs(scan_perch_dirs(home))) {
        std::filesystem::path perch = perch_path_of_name(owlery, dir.filename());
        if (!seen.insert(perch).second) continue;
        perches.push_back({path_display(dir.filename()), std::move(perch)});
    }
    return perches;
}

}  // namespace kiv
