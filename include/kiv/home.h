#pragma once

// The home: where an owlery lives, and what the library's operations work with. A program makes one
// Home at its edge (home_from_environment: the environment is read there, once) and passes it to
// every operation; a test makes its own, with its own directory, clock, variables and time limits,
// and one process may work with several. Making a Home or reading through it creates nothing: an
// operation that writes makes the directories it writes in.
//
// The directory accessors below it (home_dir, owlery_dir, ...) are the older way: every call reads
// the environment again and creates what is missing. Each operation also keeps a form without a
// Home, for its callers of before, which works in the environment's home as those accessors find it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The production time limits.

// The longest wait for a TCP connection to a registered agent, and for the frame to be written.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// The longest wait, once the frame is written, for the acknowledgement of an agent that gives one:
// an agent that has not answered by then may never do so (stopped, stuck, killed), and the message
// goes to its spool instead.
inline constexpr std::chrono::seconds ACK_TIMEOUT{2};

// How long a listener that is ending still accepts connections after it has withdrawn its ready
// marker and registry row: a sender that looked the address up just before connects within its
// connect limit (2 s), and its frame is taken rather than refused.
inline constexpr std::chrono::milliseconds WITHDRAW_GRACE{2500};

// The time limit of the TCP probe of each registered agent.
inline constexpr std::chrono::milliseconds REGISTRY_PROBE_TIMEOUT{200};

// The time limit of every git run: half a second.
inline constexpr std::chrono::milliseconds GIT_TIMEOUT{500};

// The pause between the two termination passes of stopping every agent, so that processes that
// were starting during the first pass have written their pids by the second.
inline constexpr std::chrono::milliseconds KILL_SETTLE_DELAY{500};

// The time limits an operation waits within. The defaults are the production ones; a test may make
// them short, to see what happens at a limit without waiting for the real one.
struct TimeLimits {
    std::chrono::milliseconds connect = CONNECT_TIMEOUT;  // a send's connection, and the writing of its frame
    std::chrono::milliseconds acknowledgement = ACK_TIMEOUT;  // a send's wait for the frame's acknowledgement
    std::chrono::milliseconds withdraw_grace = WITHDRAW_GRACE;  // an ending listener's open door (ListenOptions)
    std::chrono::milliseconds probe = REGISTRY_PROBE_TIMEOUT;   // the doctor's connection to a registered address
    std::chrono::milliseconds git = GIT_TIMEOUT;                // each git run of the doctor
    std::chrono::milliseconds kill_settle = KILL_SETTLE_DELAY;  // stop --all's pause between its two passes
};

// The clock a home's operations tell the time by: the time stamped on messages and rows, and what
// "old" means when history is forgotten.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Home {
    std::filesystem::path root;  // the home directory itself
    WallClock clock = [] { return std::chrono::system_clock::now(); };
    TimeLimits limits = {};
    // The variables of the environment the library reads beside the home's location (OWL, LIVE,
    // KIV_HISTORY_DAYS, COMPUTERNAME: HOME_VARIABLES), as they were when the Home was made. A name
    // not there is unset.
    std::map<std::string, std::string, std::less<>> variables = {};
    // Set only in environment_home(), for the older forms of the operations: asking it for the
    // owlery, a perch, the tracked area or the status directory makes the home and that directory,
    // as the older accessors do. A Home of a program or a test makes nothing.
    bool makes_directories = false;
    // The text of the fatal error when the root cannot be made: where it came from (home_from_environment
    // says "Failed to create KIV_HOME directory" for a home KIV_HOME names).
    std::string_view root_failure = "Failed to create kiv home directory";

    // root / "owlery": the perches, the registry and the session cache.
    std::filesystem::path owlery() const;
    // root / "psyches" / "tracked": the tracked-agent area.
    std::filesystem::path psyches() const;
    // root / "status": wrapper pid files.
    std::filesystem::path status() const;
    // The perch directory of `id` (flat, or nested under its parent for a worker or psyche id), and
    // the flat one, where send and ring deliver whatever kind of id it is. `id` must be a single path
    // component.
    std::filesystem::path perch(std::string_view id) const;
    std::filesystem::path flat_perch(std::string_view id) const;
    // The variable `name` as it was when the Home was made; absent when unset.
    std::optional<std::string> variable(std::string_view name) const;
    // Whole seconds since the Unix epoch by the home's clock; FatalError "System clock before UNIX
    // epoch" for a clock set before it.
    std::int64_t unix_now() const;
};

// Makes the home's root directory when it is missing (for a writer, or the doctor); FatalError with
// its root_failure text when it cannot. Returns the root.
const std::filesystem::path& make_home_root(const Home& home);

// The variables a Home keeps from the environment.
inline constexpr std::string_view HOME_VARIABLES[] = {"OWL", "LIVE", "KIV_HISTORY_DAYS", "COMPUTERNAME"};

// The home the environment names, found as home_dir finds it (KIV_HOME when set to valid, non-empty
// text, otherwise the platform's default location), with the system clock, the production limits
// and HOME_VARIABLES as they are now. Creates nothing; FatalError when the environment names no home
// (the texts of home_dir).
Home home_from_environment();

// The environment's home as the older accessors have it: home_from_environment, with
// makes_directories set (the directories made with the accessors' fatal errors). The forms of the
// operations without a Home work in this one.
Home environment_home();

// The directory accessors: each call reads the environment again and creates what is missing;
// nothing is cached. Failures are fatal (FatalError, kiv/errors.h).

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
std::vector<std::string> lay_out_home(const Home& home);
std::vector<std::string> lay_out_home();  // in home_from_environment()

// Access to the home: what kiv creates is its user's alone (directories 0700, files 0600 on POSIX;
// on Windows the ACL the home inherits from the user's profile). A home made before, or by hand, may
// be open wider; it is left so until its user tightens it.

// Whether other accounts of the machine may read or enter the home directory itself (always false
// on Windows, where its ACL decides).
bool home_open_to_others(const Home& home);
bool home_open_to_others();

struct TightenedHome {
    std::size_t changed = 0;            // entries whose mode lost what others were given
    std::vector<std::string> failures;  // "path: why", for each entry that could not be changed
};
// Takes from the home and every directory and file in it (links are neither changed nor followed)
// whatever access other accounts had; nothing changes on Windows.
TightenedHome tighten_home_permissions(const Home& home);
TightenedHome tighten_home_permissions();

}  // namespace kiv
