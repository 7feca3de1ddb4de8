#pragma once

// The repository's folder, for tests that read its files (the completion scripts, docs/json.md).
// KIV_SOURCE_DIR is set by the build.

#include <filesystem>

#include "platform/path_text.h"

namespace kiv::testing {

inline std::filesystem::path source_dir() {
    return path_from_utf8(KIV_SOURCE_DIR);
}

}  // namespace kiv::testing
