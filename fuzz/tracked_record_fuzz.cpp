// The tracked agent record reader on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/tracked.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kiv::parse_tracked_agent_info(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
