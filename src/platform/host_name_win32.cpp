#include "platform/host_name.h"

#include <windows.h>

#include <chrono>

#include "platform/subprocess.h"
#include "platform/text.h"
#include "platform/win32_utf16.h"

namespace kiv {
namespace {

// hostname answers at once; a run that hangs (a broken program of that name on the search path)
// costs at most this, and the name is then unknown.
constexpr std::chrono::seconds kHostnameLimit{10};

// hostname writes in the console's OEM code page, not UTF-8: the two agree on ASCII, which is what
// most names are. Text that is valid UTF-8 is taken as it is; other bytes are read in the OEM code
// page, so that a name with accents comes out as written rather than as replacement characters.
std::string hostname_text(const std::string& bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    const int length = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return to_valid_utf8(bytes);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), length);
    return narrow_lossy(wide);
}

}  // namespace

std::optional<std::string> host_name() {
    auto hostname = Subprocess::start("hostname", {}, std::nullopt);
    if (!hostname) return std::nullopt;
    const auto exit = hostname->wait({.timeout = kHostnameLimit});
    if (!exit || exit->exit_code != 0 || exit->end != WaitEnd::Exited) return std::nullopt;
    std::string name(trim_white_space(hostname_text(exit->out)));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace kiv
