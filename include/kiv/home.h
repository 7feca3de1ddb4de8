#pragma once

// The home directory and the fixed directories below it. Every call reads the environment again and
// creates what is missing; nothing is cached. Failures are fatal (FatalError, kiv/errors.h).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The home: KIV_HOME when set to valid, non-empty text, otherwise the platform's default location
// (%LOCALAPPDATA%\kiv on Windows; $XDG_DATA_HOME/kiv or ~/.local/share/kiv elsewhere).
std::filesystem::path home_dir();
// home / "owlery": the perches, the registry and the session cache.
std::filesystem::path owlery_dir();
// home / "psyches" / "tracked": the tracked-agent area.
std::filesystem::path psyche_dir();
// home / "status": wrapper pid files.
std::filesystem::path status_dir();

// The perch directory of the agent `id`, whether or not it exists: flat (owlery / id), or nested
// under its parent (owlery / parent / "nested" / id) for a worker or psyche id (kiv/ids.h). `id`
// must be a single path component.
std::filesystem::path perch_dir(std::string_view id);
// The flat perch directory of `id`, where send and ring deliver whatever kind of id it is.
std::filesystem::path flat_perch_dir(std::string_view id);

// Lays the home out whole: the directories above, and "pulses" and "logs_latest", which the doctor
// expects and which a coding agent's host hook creates otherwise. Returns the entries it created
// (relative to the home, "psyches/tracked" as one), none when everything was there.
std::vector<std::string> lay_out_home();

// Access to the home: what kiv creates is its user's alone (directories 0700, files 0600 on POSIX;
// on Windows the ACL the home inherits from the user's profile). A home made before, or by hand, may
// be open wider; it is left so until its user tightens it.

// Whether other accounts of the machine may read or enter the home directory itself (always false
// on Windows, where its ACL decides).
bool home_open_to_others();

struct TightenedHome {
    std::size_t changed = 0;            // entries whose mode lost what others were given
    std::vector<std::string> failures;  // "path: why", for each entry that could not be changed
};
// Takes from the home and every directory and file in it (links are neither changed nor followed)
// whatever access other accounts had; nothing changes on Windows.
TightenedHome tighten_home_permissions();

}  // namespace kiv
