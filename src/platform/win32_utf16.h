#pragma once

// UTF-8 <-> UTF-16 conversion for the Windows sources of the platform layer. Windows hands out text
// as UTF-16; everything above the platform layer is UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8, or absent when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow_lossy(std::wstring_view utf16);

}  // namespace kiv
