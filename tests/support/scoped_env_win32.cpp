/*
 * Reads and writes environment variables as UTF-16 through the Windows calls, so that even invalid
 * Unicode survives a save and restore.
 */
#include "support/scoped_env.h"

#include <windows.h>

#include <filesystem>
#include <vector>

namespace kiv::testing {

namespace {

std::wstring wide(const std::string& name) {
    return std::filesystem::path(name).wstring();  // variable names in tests are ASCII
}

}  // namespace

NativeEnvValue native_env_var(const std::string& name) {
    const std::wstring wide_name = wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length =
            ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // An empty value gives 0 as well; only the error code, cleared before the call, tells it
        // from an unset variable.
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (length < buffer.size()) return std::wstring(buffer.data(), length);
        // When the buffer is too small, the length counts the terminator: 300 characters give 301,
        // and the next pass returns 300, which fits.
        buffer.resize(length);
    }
}

void set_native_env_var(const std::string& name, const NativeEnvValue& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? value->c_str() : nullptr);
}

}  // namespace kiv::testing
