#pragma once

// Why a program that cannot be started cannot be, where "no such program" would mislead: the file is
// there, but the system will not run it. Beside the subprocess service, which starts programs and
// finds them (program_found), and asked only once it has found none.

#include <optional>
#include <string>

namespace kiv {

// Why the file `program` names cannot be run: "it is a directory", or on POSIX "it is not executable"
// (no execute permission). A name without a directory part is looked for as the search path is: the
// first file of that name there that cannot be run ("/opt/tools/review.sh is not executable").
// Absent when no such file is there (or it can be run).
std::optional<std::string> program_file_problem(const std::string& program);

}  // namespace kiv
