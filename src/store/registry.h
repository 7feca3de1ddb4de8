#pragma once

// The registry: one SQLite database, owlery / ".registry", listing the agents that accept messages
// over TCP with their address and process id. Agents write the rows; the library reads and deletes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view REGISTRY_SCHEMA =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Opens owlery / ".registry" (WAL, busy timeout) and creates its table. The owlery itself is not
// created: without it the open fails.
DbResult<Database> open_registry(const std::filesystem::path& owlery);

// The agent's address or pid; absent when there is no row, the value does not read (a pid outside
// 0..4294967295 or not an integer) or the registry cannot be used.
std::optional<std::string> registry_address(const std::filesystem::path& owlery, std::string_view id);
std::optional<std::uint32_t> registry_pid(const std::filesystem::path& owlery, std::string_view id);

// Records a listening agent: its row is written whole, replacing an earlier one of the same id.
DbResult<void> register_agent(const std::filesystem::path& owlery, std::string_view id, std::string_view address,
                              std::uint32_t pid, std::string_view started);

// Deletes the agent's row only while it still names `pid`: a row that another process of the same
// id has written since stays.
DbResult<void> unregister_agent(const std::filesystem::path& owlery, std::string_view id, std::uint32_t pid);

// Deletes the agent's row; an id without a row succeeds.
DbResult<void> remove_agent(const std::filesystem::path& owlery, std::string_view id);

// Reads every row first, then deletes those whose process is not alive, in the order read, and
// returns how many rows it deleted. Rows that do not read are left alone; a failing read ends the
// scan quietly, a failing delete ends the operation with its error.
DbResult<std::uint32_t> remove_stale_agents(const std::filesystem::path& owlery);

struct RegistryRow {
    std::string id;
    std::string address;
    std::uint32_t pid;
};

// The doctor's own look at a registry file: a plain open (creating the file, busy timeout, no
// journal mode, no table), then every row that reads as text, text and a 32-bit pid.
struct RegistryListing {
    std::optional<DbError> open_error;  // the file could not be opened
    bool has_agents_table = false;      // false when the listing could not be prepared
    std::vector<RegistryRow> rows;
};
RegistryListing list_registry_rows(const std::filesystem::path& registry_file);

}  // namespace kiv
