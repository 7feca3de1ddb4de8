#pragma once

// The session cache: a text file in the owlery, one entry per line, where a line that belongs to an
// agent ends with a tab and the agent's id. Other programs write it; the library only removes lines
// of one agent or the whole file.

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/home.h"

namespace kiv {

// owlery / ".session-cache"
std::filesystem::path session_cache_path(const Home& home);
std::filesystem::path session_cache_path();  // in the environment's home

// Deletes the session cache; a missing file or any other failure is ignored.
void clear_session_cache(const Home& home);

// Removes the lines of one agent (those ending in a tab and the id). Without a readable UTF-8 cache
// nothing is created or written; when no line remains the file stays, empty. Failures are ignored.
void forget_session(const Home& home, std::string_view id);
void forget_session(std::string_view id);  // in the environment's home

// The cache text without the lines of `id`, each kept line ended by a line feed. A carriage return
// right before a line feed goes with it; one elsewhere stays part of its line.
std::string without_session_lines(std::string_view text, std::string_view id);

}  // namespace kiv
