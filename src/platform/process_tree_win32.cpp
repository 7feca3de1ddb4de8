#include "platform/process_tree.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/win32_utf16.h"

namespace kiv {
namespace {

struct Entry {
    std::uint32_t parent = 0;
    std::wstring file;
};

// The system's process snapshot: every process's parent and program file, taken at one moment.
std::map<std::uint32_t, Entry> process_snapshot() {
    std::map<std::uint32_t, Entry> entries;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (bool more = ::Process32FirstW(snapshot, &entry) != 0; more; more = ::Process32NextW(snapshot, &entry) != 0) {
        entries[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
    }
    ::CloseHandle(snapshot);
    return entries;
}

}  // namespace

std::vector<AncestorProcess> process_ancestors(std::size_t limit) {
    std::vector<AncestorProcess> ancestors;
    const auto entries = process_snapshot();
    std::uint32_t pid = current_process_id();
    auto child_start = process_start_mark(pid);
    while (ancestors.size() < limit) {
        const auto self = entries.find(pid);
        if (self == entries.end() || self->second.parent == 0) break;
        const std::uint32_t parent = self->second.parent;
        const auto found = entries.find(parent);
        if (found == entries.end()) break;
        // Windows keeps the id of an ended parent, which may since name a process started later.
        const auto parent_start = process_start_mark(parent);
        if (!parent_start || (child_start && *parent_start > *child_start)) break;
        ancestors.push_back({parent, program_name(narrow_lossy(found->second.file))});
        pid = parent;
        child_start = parent_start;
    }
    return ancestors;
}

}  // namespace kiv
