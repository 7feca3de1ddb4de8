#include "platform/open_url.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdint>

#include "platform/win32_utf16.h"

namespace kiv {

std::expected<void, std::string> open_url(const std::string& url) {
    const std::wstring wide = widen(url);
    // ShellExecute's answer above 32 is success; the rest are its old error numbers.
    const auto answer = reinterpret_cast<std::intptr_t>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (answer <= 32) return std::unexpected("the shell could not open the address (error " + std::to_string(answer) + ")");
    return {};
}

}  // namespace kiv
