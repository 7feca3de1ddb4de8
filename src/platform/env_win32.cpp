#include "platform/env.h"

#include <windows.h>

#include <vector>

#include "platform/win32_utf16.h"

namespace kiv {

std::optional<std::string> env_var(const std::string& name) {
    const std::wstring wide_name = widen(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero is both "unset" and "set to the empty string"; only the error code tells them apart.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < buffer.size()) {
            return narrow_strict(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(length);  // too small: length is the size needed, terminator included
    }
}

void set_env_var(const std::string& name, const std::optional<std::string>& value) {
    // A failure leaves the variable as it was, which the caller observes on its next read.
    const std::wstring wide_name = widen(name);
    if (value) {
        ::SetEnvironmentVariableW(wide_name.c_str(), widen(*value).c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
}

}  // namespace kiv
