#pragma once

// Agent ids: which texts name an agent at all, and the stricter rule for the ids of agents kiv
// creates. Most perches are flat (owlery / id); workers ("parent-w3") and psyches ("parent-psyche")
// nest under their parent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Whether an id from outside the library may be used as one path component: not empty, not "." or
// "..", without "\", "/", ":" or a NUL character (a path would end at the NUL and name a different
// file), and a name the platform keeps as it is (on Windows, no trailing dot or space and no device
// name, which would alias another path).
bool is_single_path_component(std::string_view id);

// The characters of the ids kiv creates: ASCII letters, digits, ".", "_" and "-".
bool is_plain_id_character(char c);

// The longest id that kiv creates.
inline constexpr std::size_t MAX_NEW_ID = 64;

// Why `id` cannot be the id of an agent kiv creates (letters, digits, ".", "_" and "-", at most
// MAX_NEW_ID bytes, not starting with "-" or ".", not ending with ".", and no name Windows aliases to
// a device: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any case, with or without an
// extension), as one line that states the rule; nothing when it can. The same on every system, so
// that an agent's id means the same on all of them. Ids that other programs made keep working
// wherever the perch already exists.
std::optional<std::string> new_id_problem(std::string_view id);

// Why `name` cannot name a group (`owl listen --group`, `owl send @NAME`): the rule of new ids, said
// of a group; nothing when it can.
std::optional<std::string> group_name_problem(std::string_view name);

// The last "-w" starts after the first character and is followed by one or more ASCII digits up to
// the end ("scout-w3", "a-wb-w12").
bool is_worker_id(std::string_view id);
// Ends in "-psyche" with at least one character before it.
bool is_psyche_id(std::string_view id);

// Whether a sender's id is the temporary id a ring asks from ("boss-ring-4242-0": its caller's id,
// or the start of it, "-ring-", a pid and a count; from another machine, "@" and its bridge's name
// after it): a message sent to that id while the ring waits is its answer. Receivers show such an id
// as the message's `reply_to`.
bool is_ring_reply_id(std::string_view id);
// How the temporary ids of `from`'s rings start: the start of its id (at most 32 of its letters,
// digits, ".", "_" and "-"; "owl" first when none are left or it would start with "." or "-"), then
// "-ring-". A receiver that takes messages from `from` knows its rings' questions by it.
std::string ring_id_prefix(std::string_view from);

}  // namespace kiv
