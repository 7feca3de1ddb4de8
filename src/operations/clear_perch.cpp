#include "operations/clear_perch.h"

#include <system_error>

#include "platform/path_text.h"
#include "store/files.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

bool has_msg_extension(const fs::path& name) {
    return path_to_utf8(name.extension()) == ".msg";  // "a.msg" yes; ".msg" has no extension
}

}  // namespace

void clear_perch(const fs::path& perch_dir) {
    // Each marker may well be missing already; failures are ignored.
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) (void)remove_file(perch_dir / marker);

    std::error_code error;
    for (fs::directory_iterator it(perch_dir / "inbox", error), end; !error && it != end; it.increment(error)) {
        const fs::path& file = it->path();
        if (has_msg_extension(file.filename())) (void)remove_file(file);
    }
}

}  // namespace kiv
