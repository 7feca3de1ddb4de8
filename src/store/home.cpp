/*
 * Finds the home directory from the environment, builds the paths under it, and lays out or
 * tightens the tree on disk. home_location picks the root, and home_at joins it with a snapshot of
 * the variables into a Home. The accessors of a Home then derive their paths from that root,
 * creating directories only when makes_directories is set. Functions such as owlery_dir build a
 * fresh handle on each call, so they follow a changed KIV_HOME, while an existing Home keeps the
 * root it was given.
 */
#include "kiv/home.h"


#include <string>
#include <system_error>

#include "kiv/errors.h"
#include "platform/default_home.h"
#include "platform/env.h"
#include "platform/file_access.h"
#include "platform/error_text.h"
#include "platform/path_text.h"
#include "store/files.h"
#include "store/perch_path.h"
#include "store/unix_time.h"

namespace kiv {

namespace {

// Where the environment puts the home, and the text of the fatal error for making it.
struct HomeLocation {
    std::filesystem::path path;
    // A view, so it must name text that outlives this struct; both values given below are
    // literals.
    std::string_view failure_message;
};

// An empty KIV_HOME counts as unset and falls through to the platform's default. Nothing is
// created here; having no default either is fatal.
HomeLocation home_location() {
    if (const auto kiv_home = env_var("KIV_HOME"); kiv_home && !kiv_home->empty()) {
        return {path_from_utf8(*kiv_home), "Failed to create KIV_HOME directory"};
    }
    auto location = default_home_location();
    if (!location) {
        throw FatalError(location.error());
    }
    return {std::move(*location), "Failed to create kiv home directory"};
}

}  // namespace

const std::filesystem::path& make_home_root(const Home& home) {
    return ensure_dir(home.root, home.root_failure);
}

namespace {

// A directory of the home, made (with the home) when the home makes its directories.
std::filesystem::path home_directory(const Home& home, std::filesystem::path path, std::string_view failure_message) {
    // Without the flag this is pure path arithmetic. With it the root is made first, so that a
    // root that cannot be made is reported with its own message and not the subdirectory's.
    if (!home.makes_directories) return path;
    make_home_root(home);
    ensure_dir(path, failure_message);
    return path;
}

}  // namespace

std::filesystem::path Home::owlery() const {
    return home_directory(*this, root / "owlery", "Failed to create owlery directory");
}

std::filesystem::path Home::psyches() const {
    return home_directory(*this, root / "psyches" / "tracked", "Failed to create psyche directory");
}

std::filesystem::path Home::status() const {
    return home_directory(*this, root / "status", "Failed to create status directory");
}

std::filesystem::path Home::perch(std::string_view id) const {
    return perch_path_in(owlery(), id);
}

// Joins the id to the owlery unchanged, where perch leaves the mapping to perch_path_in.
std::filesystem::path Home::flat_perch(std::string_view id) const {
    return owlery() / path_from_utf8(id);
}

// Reads the snapshot, not the live environment; a variable set to nothing comes back as an empty
// string, an unset one as absent.
std::optional<std::string> Home::variable(std::string_view name) const {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
}

std::int64_t Home::unix_now() const {
    return unix_seconds(clock());
}

namespace {

Home home_at(HomeLocation location) {
    Home home{std::move(location.path)};
    home.root_failure = location.failure_message;
    // Unset variables get no entry, which is how variable tells them from empty ones.
    for (const std::string_view name : HOME_VARIABLES) {
        if (auto value = env_var(std::string(name))) home.variables.emplace(name, std::move(*value));
    }
    return home;
}

}  // namespace

Home home_from_environment() {
    return home_at(home_location());
}

Home environment_home() {
    Home home = home_from_environment();
    home.makes_directories = true;
    return home;
}

std::filesystem::path home_dir() {
    const HomeLocation location = home_location();
    return ensure_dir(location.path, location.failure_message);
}

namespace {

// The environment's home as a handle that makes its directories, without its variables: all that
// the accessors below need.
Home located_home() {
    HomeLocation location = home_location();
    Home home{std::move(location.path)};
    home.root_failure = location.failure_message;
    home.makes_directories = true;
    return home;
}

}  // namespace

std::filesystem::path owlery_dir() {
    return located_home().owlery();
}

std::filesystem::path psyche_dir() {
    return located_home().psyches();
}

std::filesystem::path status_dir() {
    return located_home().status();
}

std::filesystem::path perch_dir(std::string_view id) {
    return perch_path(id);
}

std::filesystem::path flat_perch_dir(std::string_view id) {
    return flat_perch_path(id);
}

std::vector<std::string> lay_out_home() {
    return lay_out_home(home_from_environment());
}

// Returns only the entries that were missing: with "owlery" and "status" already there, it gives
// "psyches/tracked", "pulses" and "logs_latest". Making the root itself is not listed.
std::vector<std::string> lay_out_home(const Home& given) {
    const std::filesystem::path& home = make_home_root(given);
    std::vector<std::string> created;
    // The order the doctor's layout check names them in.
    for (const char* entry : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
        const std::filesystem::path path = home / path_from_utf8(entry);
        std::error_code error;
        // exists gives false when the check itself fails, so such a path goes on to ensure_dir
        // instead of throwing here.
        if (std::filesystem::exists(path, error)) continue;
        ensure_dir(path, "Failed to create a directory of the home");
        created.emplace_back(entry);
    }
    return created;
}

bool home_open_to_others() {
    return home_open_to_others(home_from_environment());
}

bool home_open_to_others(const Home& home) {
    // Looks at the root alone; false also covers access that could not be determined.
    return others_may_access(home.root).value_or(false);
}

TightenedHome tighten_home_permissions() {
    return tighten_home_permissions(home_from_environment());
}

TightenedHome tighten_home_permissions(const Home& given) {
    const std::filesystem::path& home = given.root;
    TightenedHome tightened;
    const auto tighten = [&](const std::filesystem::path& path) {
        const auto changed = make_owner_only(path);
        if (!changed) {
            // A path that fails is recorded and the walk goes on, so one stubborn file does not
            // keep the rest from being tightened.
            tightened.failures.push_back(path_display(path) + ": " + error_text(changed.error()));
        } else if (*changed) {
            ++tightened.changed;
        }
    };
    // The iterator below does not yield its starting directory, so the root needs its own call.
    tighten(home);
    std::error_code error;
    // Links are not followed: what they name is not the home's.
    for (std::filesystem::recursive_directory_iterator entry(home, error), end; !error && entry != end;
         entry.increment(error)) {
        tighten(entry->path());
    }
    // An iteration error ends the walk early; what was tightened before it stays so and stays
    // counted.
    if (error) tightened.failures.push_back(path_display(home) + ": " + error_text(error));
    return tightened;
}

}  // namespace kiv
