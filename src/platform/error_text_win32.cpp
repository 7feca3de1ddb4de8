#include "platform/error_text.h"

#include <windows.h>

#include "platform/win32_utf16.h"

namespace kiv {

std::string error_text(const std::error_code& error) {
    // std::system_category's own message() goes through the ANSI code page, which garbles every
    // text outside it; the generic category holds C runtime errors, which are ASCII.
    if (error.category() != std::system_category()) return error.message();
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? narrow_lossy(std::wstring_view(text, length)) : "";
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(error.value()) : message;
}

}  // namespace kiv
