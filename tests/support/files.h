#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace kiv::testing {

// Writes the bytes to the file, replacing what was there.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kiv::testing
