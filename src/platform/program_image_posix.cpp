#include "platform/program_image_posix.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/error_text.h"

namespace kiv {

std::string become_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));  // exec copies them
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return "cannot run " + program.string() + ": " + error_text(std::error_code(errno, std::generic_category()));
}

}  // namespace kiv
