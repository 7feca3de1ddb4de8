// The session cache rewrite on arbitrary text and id: no kept line belongs to the id, every kept
// line ends with one line feed, and a second rewrite never adds a line. (It is not idempotent: a
// line that ends in a carriage return is written back with "\r\n", which the next read takes as its
// line end, so "a\r\r\n" loses one carriage return per rewrite. The fuzzer found this; the rule is
// the file format's, and session_cache_test.cpp pins it down.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/session_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says how long the id is; the rest after the id is the cache text.
    const std::size_t id_length = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string_view id(reinterpret_cast<const char*>(data + 1), id_length);
    const std::string_view text(reinterpret_cast<const char*>(data + 1 + id_length), size - 1 - id_length);

    const std::string kept = kiv::without_session_lines(text, id);
    if (!kept.empty() && kept.back() != '\n') __builtin_trap();
    const std::string suffix = "\t" + std::string(id);
    std::string_view rest = kept;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // The line as it was kept: everything before the line feed that ends it.
        if (rest.substr(0, end).ends_with(suffix)) __builtin_trap();
        rest.remove_prefix(end + 1);
    }
    const auto lines = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n'); };
    if (lines(kiv::without_session_lines(kept, id)) > lines(kept)) __builtin_trap();
    return 0;
}
