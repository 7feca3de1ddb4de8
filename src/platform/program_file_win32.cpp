#include "platform/program_file.h"

#include <windows.h>

#include "platform/win32_utf16.h"

namespace kiv {

std::optional<std::string> program_file_problem(const std::string& program) {
    // Windows runs a file by its name's extension, not by a permission: only a directory given by
    // its path is no program.
    const DWORD attributes = ::GetFileAttributesW(widen(program).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        program.find_first_of("/\\") != std::string::npos) {
        return "it is a directory";
    }
    return std::nullopt;
}

}  // namespace kiv
