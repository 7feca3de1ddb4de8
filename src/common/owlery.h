#pragma once

// The home directory and the fixed directories below it. Every call reads the environment again and
// creates what is missing; nothing is cached. Failures are fatal (FatalError).

#include <filesystem>
#include <string_view>

namespace kiv {

// The home: KIV_HOME when set to valid, non-empty text, otherwise the platform's default location.
std::filesystem::path home_dir();
// home / "owlery": the perches, the registry and the session cache.
std::filesystem::path owlery_dir();
// home / "psyches" / "tracked": the tracked-agent area.
std::filesystem::path psyche_dir();
// home / "status": wrapper pid files.
std::filesystem::path status_dir();

// Returns the path unchanged when its metadata can be read (whatever kind of entry it is); otherwise
// creates it with every missing ancestor, raising FatalError with `failure_message` and the system's
// error when that fails.
const std::filesystem::path& ensure_dir(const std::filesystem::path& path, std::string_view failure_message);

}  // namespace kiv
