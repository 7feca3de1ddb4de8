#pragma once

// The perch directories agent ids map to (the rules of the ids themselves: kiv/ids.h). Most perches are flat (owlery / id); workers
// ("parent-w3") and psyches ("parent-psyche") nest under their parent: owlery / parent / "nested" / id.
// The builders given a Home create nothing; those without one call owlery_dir(), so they create the
// environment's home and owlery when missing, but never a perch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/home.h"
#include "kiv/ids.h"

namespace kiv {

std::filesystem::path flat_perch_path(const Home& home, std::string_view id);
std::filesystem::path flat_perch_path(std::string_view id);
std::filesystem::path nested_perch_path(std::string_view parent, std::string_view id);
// Workers and psyches nest under the given parent, or the one their id names; other ids are flat
// and a given parent is ignored.
std::filesystem::path perch_path(const Home& home, std::string_view id,
                                 std::optional<std::string_view> parent = std::nullopt);
std::filesystem::path perch_path(std::string_view id, std::optional<std::string_view> parent = std::nullopt);
// perch_path within an owlery already resolved, for callers that build many perch paths.
std::filesystem::path perch_path_in(const std::filesystem::path& owlery, std::string_view id);
// The perch that the rule gives for a directory name found in the owlery. A name that is not valid
// Unicode cannot be a worker or psyche id, so its perch is the flat one of exactly that name.
std::filesystem::path perch_path_of_name(const std::filesystem::path& owlery, const std::filesystem::path& name);
// The id as the owlery spells it. Windows finds a perch whatever the case of its name, so there
// "Alice" is the agent whose perch is "alice", and everything keyed by the id's text (the registry's
// rows, the session cache) must use "alice": this gives it. The id as given when no flat perch is
// there, when it is no single path component, and on POSIX, where "Alice" and "alice" are two perches
// and two agents.
std::string owlery_spelling(const Home& home, std::string_view id);
std::string owlery_spelling(std::string_view id);
// The flat location's "ready" marker and "info.json", whatever kind of id it is.
std::filesystem::path ready_path(std::string_view id);
std::filesystem::path perch_info_path(std::string_view id);

}  // namespace kiv
