#pragma once

// Becoming another program in place (exec): the same process, its id, terminal, standard streams and
// environment kept, so that whoever started it (a shell, a service manager, a test that signals it)
// still holds it. POSIX only: Windows has no such call.

#include <filesystem>
#include <string>
#include <vector>

namespace kiv {

// Runs `program` in this process with `args` (its first word included); returns only when it could
// not, saying why. The caller flushes its output first: what is buffered is lost with the image.
std::string become_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kiv
