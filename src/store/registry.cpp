#include "store/registry.h"

#include <limits>

#include "platform/process.h"

namespace kiv {
namespace {

constexpr std::string_view kTableInPlace = "SELECT 1 FROM agents";

// A pid column as the registry's rule reads it: an integer in 0..4294967295.
std::optional<std::uint32_t> pid_column(const Statement& statement, int index) {
    const auto value = statement.column_int64(index);
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// WAL mode, then the table where it is not in place yet.
DbResult<void> settle_registry(Database& db) {
    if (auto settings = db.use_wal(); !settings) return settings;
    // The schema statement does nothing where the table exists; telling that costs one prepare.
    if (db.prepare(kTableInPlace)) return {};
    return db.exec(std::string(REGISTRY_SCHEMA));
}

// Runs a lookup by id and hands the first row to `read`; absent on any failure.
template <typename Read>
auto lookup(const std::filesystem::path& owlery, std::string_view sql, std::string_view id, Read read)
    -> decltype(read(std::declval<Statement&>())) {
    // One read transaction serves the check of the table and the lookup.
    auto db = Database::open_in_transaction(owlery / ".registry", Transaction::Read, kTableInPlace, settle_registry);
    if (!db) return std::nullopt;
    auto statement = db->prepare(sql);
    if (!statement || !statement->bind_text(1, id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    return read(*statement);
}

}  // namespace

DbResult<Database> open_registry(const std::filesystem::path& owlery) {
    auto db = Database::open(owlery / ".registry");
    if (!db) return db;
    if (auto settled = db->settle_waiting(settle_registry); !settled) return std::unexpected(settled.error());
    return db;
}

std::optional<std::string> registry_address(const std::filesystem::path& owlery, std::string_view id) {
    return lookup(owlery, "SELECT address FROM agents WHERE id = ?1", id,
                  [](const Statement& row) -> std::optional<std::string> {
                      auto address = row.column_text(0);
                      if (!address) return std::nullopt;
                      return std::move(*address);
                  });
}

std::optional<std::uint32_t> registry_pid(const std::filesystem::path& owlery, std::string_view id) {
    return lookup(owlery, "SELECT pid FROM agents WHERE id = ?1", id,
                  [](const Statement& row) { return pid_column(row, 0); });
}

DbResult<void> register_agent(const std::filesystem::path& owlery, std::string_view id, std::string_view address,
                              std::uint32_t pid, std::string_view started) {
    auto db = open_registry(owlery);
    if (!db) return std::unexpected(db.error());
    auto insert = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::unexpected(insert.error());
    for (auto bound : {insert->bind_text(1, id), insert->bind_text(2, address), insert->bind_int64(3, pid),
                       insert->bind_text(4, started)}) {
        if (!bound) return bound;
    }
    return insert->run();
}

DbResult<void> unregister_agent(const std::filesystem::path& owlery, std::string_view id, std::uint32_t pid) {
    auto db = open_registry(owlery);
    if (!db) return std::unexpected(db.error());
    auto remove = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (!remove) return std::unexpected(remove.error());
    for (auto bound : {remove->bind_text(1, id), remove->bind_int64(2, pid)}) {
        if (!bound) return bound;
    }
    return remove->run();
}

DbResult<void> remove_agent(const std::filesystem::path& owlery, std::string_view id) {
    auto db = open_registry(owlery);
    if (!db) return std::unexpected(db.error());
    auto remove = db->prepare("DELETE FROM agents WHERE id = ?1");
    if (!remove) return std::unexpected(remove.error());
    if (auto bound = remove->bind_text(1, id); !bound) return bound;
    return remove->run();
}

DbResult<std::uint32_t> remove_stale_agents(const std::filesystem::path& owlery) {
    auto db = open_registry(owlery);
    if (!db) return std::unexpected(db.error());
    std::vector<std::pair<std::string, std::uint32_t>> stale;
    {
        auto rows = db->prepare("SELECT id, pid FROM agents");
        if (!rows) return std::unexpected(rows.error());
        // Every row is read before anything is deleted; a row added meanwhile waits for the next run.
        for (auto row = rows->step(); row && *row; row = rows->step()) {
            auto id = rows->column_text(0);
            const auto pid = pid_column(*rows, 1);
            if (!id || !pid) continue;
            if (!process_alive(*pid)) stale.emplace_back(std::move(*id), *pid);
        }
    }
    if (stale.empty()) return 0u;
    // One transaction for every delete: a writer waits for one short lock, not one per row. Each
    // delete names the pid read: a listener that registered anew since (another pid) keeps its row.
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    std::uint32_t removed = 0;
    auto remove = db->prepare("DELETE FROM agents WHERE id = ?1 AND pid = ?2");
    if (!remove) return std::unexpected(remove.error());
    for (const auto& [id, pid] : stale) {
        remove->reset();
        if (auto bound = remove->bind_text(1, id); !bound) return std::unexpected(bound.error());
        if (auto bound = remove->bind_int64(2, pid); !bound) return std::unexpected(bound.error());
        if (auto done = remove->run(); !done) return std::unexpected(done.error());
        // A row that someone else deleted or wrote anew meanwhile was not removed by us.
        removed += static_cast<std::uint32_t>(sqlite3_changes(db->handle()));
    }
    if (auto stored = db->commit(); !stored) return std::unexpected(stored.error());
    return removed;
}

RegistryListing list_registry_rows(const std::filesystem::path& registry_file) {
    RegistryListing listing;
    auto db = Database::open(registry_file);
    if (!db) {
        listing.open_error = db.error();
        return listing;
    }
    auto rows = db->prepare("SELECT id, address, pid FROM agents");
    if (!rows) return listing;
    listing.has_agents_table = true;
    for (auto row = rows->step(); row && *row; row = rows->step()) {
        auto id = rows->column_text(0);
        auto address = rows->column_text(1);
        const auto pid = pid_column(*rows, 2);
        if (!id || !address || !pid) continue;
        listing.rows.push_back(RegistryRow{std::move(*id), std::move(*address), *pid});
    }
    return listing;
}

}  // namespace kiv
