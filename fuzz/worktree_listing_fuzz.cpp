// The porcelain worktree listing parser on arbitrary bytes: every entry it returns came from a
// "worktree " line, so its path holds no line break; and a listing reads the same with its line
// feeds written as carriage return and line feed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "line_endings.h"
#include "store/seed_scan.h"

namespace {

bool same_entries(const std::vector<kiv::WorktreeEntry>& a, const std::vector<kiv::WorktreeEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].branch != b[i].branch || a[i].bare != b[i].bare ||
            a[i].prunable != b[i].prunable) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : kiv::parse_worktree_listing(text)) {
        if (entry.path.find('\n') != std::string::npos) __builtin_trap();
    }

    const auto [lf, crlf] = lf_and_crlf(text);
    if (!same_entries(kiv::parse_worktree_listing(lf), kiv::parse_worktree_listing(crlf))) __builtin_trap();
    return 0;
}
