#pragma once

// Finding the perches of the owlery again by scanning it, and telling whether a perch is live.
// Every call scans the disk afresh; the result is a snapshot while agents come and go.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/home.h"
#include "store/info_file.h"

namespace kiv {

// A directory of the owlery and the directories in its "nested", each in listing order.
struct PerchDirs {
    std::filesystem::path dir;
    std::vector<std::filesystem::path> nested;
};

// Every directory of the owlery (links followed) with its nested ones, one level deep; no info file
// is required and nothing is sorted. Files (".registry", ".session-cache") are not directories.
// An owlery that cannot be listed gives none; the try_ form tells that case apart (absent).
std::vector<PerchDirs> scan_perch_dirs(const Home& home);
std::optional<std::vector<PerchDirs>> try_scan_perch_dirs(const Home& home);

// The directories of a scan in one list, each flat one followed by its nested ones.
std::vector<std::filesystem::path> flatten_perch_dirs(std::vector<PerchDirs> perches);

// Every spool's perch once, as send finds it for a directory's name (flat, or nested for a worker
// or psyche id), with that name (shown safely: bytes that are not UTF-8 as U+FFFD).
struct NamedPerch {
    std::string id;
    std::filesystem::path perch;
};
std::vector<NamedPerch> every_spool_perch(const Home& home);

// The directories listed in `dir` (links followed), in listing order; entries that cannot be read
// are skipped. Absent when `dir` cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_subdirectories(const std::filesystem::path& dir);

struct PerchEntry {
    std::string id;  // the perch directory's name
    InfoJson info;
    std::filesystem::path dir;  // flat or nested
};

// A directory of a scan with its info file as read during the scan (absent: none could be read).
struct ScannedDir {
    std::filesystem::path dir;
    std::optional<InfoJson> info;
};

struct ScannedPerch {
    ScannedDir flat;
    std::vector<ScannedDir> nested;
};

// One scan of the owlery with every directory's info file read once: what a run of several checks
// reads instead of scanning again for each of them. It is a snapshot: agents that come and go
// afterwards are not in it, as they would not be in a scan made a moment earlier.
struct OwleryScan {
    std::optional<std::vector<ScannedPerch>> perches;  // absent: the owlery could not be listed

    static OwleryScan take(const Home& home);
    // Every directory, each flat one followed by its nested ones; none when absent.
    std::vector<const ScannedDir*> dirs() const;
};

// Every perch with a valid info file: each directory of the owlery, then the directories in its
// "nested" (one level only), in listing order. A flat perch with a nested twin of the same id is
// dropped in favour of the nested one. Unreadable listings and entries are skipped silently.
std::vector<PerchEntry> enumerate_perches(const Home& home);
std::vector<PerchEntry> enumerate_perches();  // in the environment's home (owlery_dir)
std::vector<PerchEntry> enumerate_perches(const OwleryScan& scan);


// The path's parent is named exactly "nested" and its own name ends in "-psyche" ("-psyche" alone
// included) or is a worker id. Names that are not valid Unicode give false.
bool is_nested_psyche_perch(const std::filesystem::path& path);
bool is_nested_worker_perch(const std::filesystem::path& path);

}  // namespace kiv
