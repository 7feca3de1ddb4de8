// The prune preview parser on arbitrary bytes: names are never empty and never hold a colon or a
// line break; and a preview reads the same with its line feeds written as carriage return and line
// feed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_endings.h"
#include "store/seed_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& name : kiv::parse_prune_preview(text)) {
        if (name.empty() || name.find_first_of(":\n") != std::string::npos) __builtin_trap();
    }

    const auto [lf, crlf] = lf_and_crlf(text);
    if (kiv::parse_prune_preview(lf) != kiv::parse_prune_preview(crlf)) __builtin_trap();
    return 0;
}
