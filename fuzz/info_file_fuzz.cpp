// The agent info file reader on arbitrary bytes: a result or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/info_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = kiv::parse_info_json(text);
    if (info && info->project_history.size() > size) __builtin_trap();  // each entry takes bytes of its own
    return 0;
}
