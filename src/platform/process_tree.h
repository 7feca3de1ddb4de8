#pragma once

// The chain of processes the calling process runs under: its parent, the parent's parent and so on.
// A coding agent's host starts its MCP server and its hooks (often through a shell), so both halves
// of one session find the same host among their ancestors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

struct AncestorProcess {
    std::uint32_t pid = 0;
    std::string name;  // the program's file name, lower case, without ".exe" ("bash", "node", "claude")
};

// The calling process's ancestors, its parent first, at most `limit` of them. The chain ends where the
// system names no parent (the first process, or a parent that has ended and whose id may since have
// been given to a process started later, which is never taken for it).
std::vector<AncestorProcess> process_ancestors(std::size_t limit = 32);

}  // namespace kiv
