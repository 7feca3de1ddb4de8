// The prune preview parser on arbitrary bytes: names are never empty and never hold a colon or a
// line break.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/seed_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& name : kiv::parse_prune_preview(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (name.empty() || name.find_first_of(":\n") != std::string::npos) __builtin_trap();
    }
    return 0;
}
