/*
 * Resolves the home directory anew on each call and asks ensure_dir for it and for the directories
 * built on it. A KIV_HOME value wins over the platform's default location, and without either the
 * call ends in a FatalError. The last functions work on the home as a whole: they create its
 * standard directories, ask whether others may access it, and restrict it to its owner.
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

namespace kiv {

std::filesystem::path home_dir() {
    // An empty KIV_HOME counts as unset, so it falls through to the default location.
    if (const auto kiv_home = env_var("KIV_HOME"); kiv_home && !kiv_home->empty()) {
        return ensure_dir(path_from_utf8(*kiv_home), "Failed to create KIV_HOME directory");
    }
    auto location = default_home_location();
    if (!location) {
        throw FatalError(location.error());
    }
    return ensure_dir(*location, "Failed to create kiv home directory");
}

std::filesystem::path owlery_dir() {
    return ensure_dir(home_dir() / "owlery", "Failed to create owlery directory");
}

std::filesystem::path psyche_dir() {
    return ensure_dir(home_dir() / "psyches" / "tracked", "Failed to create psyche directory");
}

std::filesystem::path status_dir() {
    return ensure_dir(home_dir() / "status", "Failed to create status directory");
}

std::filesystem::path perch_dir(std::string_view id) {
    return perch_path(id);
}

std::filesystem::path flat_perch_dir(std::string_view id) {
    return flat_perch_path(id);
}

// Returns only the entries this call had to create, spelled as in the list below; on a complete
// home the result is empty.
std::vector<std::string> lay_out_home() {
    const std::filesystem::path home = home_dir();
    std::vector<std::string> created;
    // The order the doctor's layout check names them in.
    for (const char* entry : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
        const std::filesystem::path path = home / path_from_utf8(entry);
        std::error_code error;
        // The overload with an error code does not throw: a path that cannot be examined reads as
        // absent and goes on to ensure_dir.
        if (std::filesystem::exists(path, error)) continue;
        ensure_dir(path, "Failed to create a directory of the home");
        created.emplace_back(entry);
    }
    return created;
}

bool home_open_to_others() {
    return others_may_access(home_dir()).value_or(false);
}

// A path that fails is noted and the walk goes on; `changed` counts only paths whose permissions
// had to be altered.
TightenedHome tighten_home_permissions() {
    const std::filesystem::path home = home_dir();
    TightenedHome tightened;
    const auto tighten = [&](const std::filesystem::path& path) {
        const auto changed = make_owner_only(path);
        if (!changed) {
            tightened.failures.push_back(path_display(path) + ": " + error_text(changed.error()));
        } else if (*changed) {
            ++tightened.changed;
        }
    };
    // The iterator yields what is inside the home but not the home itself, so the home is handled
    // first.
    tighten(home);
    std::error_code error;
    // Links are not followed: what they name is not the home's.
    for (std::filesystem::recursive_directory_iterator entry(home, error), end; !error && entry != end;
         entry.increment(error)) {
        tighten(entry->path());
    }
    // An error in opening or advancing the iterator ends the loop, so one failure under the home's
    // path stands for the entries not reached.
    if (error) tightened.failures.push_back(path_display(home) + ": " + error_text(error));
    return tightened;
}

}  // namespace kiv
