#pragma once

// What agents leave behind in an owlery, for before-and-after comparisons.

#include <filesystem>
#include <set>
#include <string>

#include "support/sqlite_probe.h"

namespace kiv::testing {

// The perches of the owlery and the rows of its registry. Files that the databases keep beside
// them (journals, WAL files) come and go while agents work, so they are left out.
inline std::set<std::string> perches_and_rows(const std::filesystem::path& owlery) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(owlery)) {
        if (entry.is_directory()) names.insert("perch " + entry.path().filename().generic_string());
    }
    if (std::filesystem::exists(owlery / ".registry")) {
        for (const std::string& id : SqliteProbe(owlery / ".registry").rows("SELECT id FROM agents")) {
            names.insert("registered " + id);
        }
    }
    return names;
}

}  // namespace kiv::testing
