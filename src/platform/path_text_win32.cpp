#include "platform/path_text.h"

#include <windows.h>

#include "platform/win32_utf16.h"

namespace kiv {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text));
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
    return narrow_strict(path.native());
}

std::optional<std::string> path_for_c_library(const std::filesystem::path& path) {
    return narrow_strict(path.native());
}

std::string path_display(const std::filesystem::path& path) {
    return narrow_lossy(path.native());
}

bool name_is_kept_as_is(std::string_view name) {
    if (name.ends_with('.') || name.ends_with(' ')) return false;
    // The device test looks at the name before its first dot, less trailing spaces ("nul .txt" too).
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return false;
    if (upper.starts_with("COM") || upper.starts_with("LPT")) {
        const std::string_view number = std::string_view(upper).substr(3);
        // The digits 1 to 9, and the superscripts one to three, which Windows treats alike.
        const bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
        const bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
        if (digit || superscript) return false;
    }
    return true;
}

std::filesystem::path stored_name(const std::filesystem::path& path) {
    const std::filesystem::path given = path.filename();
    // FindFirstFile reads these as wildcards ("a*" would find "alice"): such a name is no entry's.
    if (given.empty() || given.native().find_first_of(L"*?<>\"") != std::wstring::npos) return given;
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return given;
    ::FindClose(search);
    return std::filesystem::path(std::wstring(found.cFileName));
}

}  // namespace kiv
