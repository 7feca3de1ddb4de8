// The porcelain worktree listing parser on arbitrary bytes: every entry it returns came from a
// "worktree " line, so its path holds no line break.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/seed_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entries = kiv::parse_worktree_listing(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& entry : entries) {
        if (entry.path.find('\n') != std::string::npos) __builtin_trap();
    }
    return 0;
}
