#pragma once

// Small owlery fixtures: perch directories with info files and markers, written as agents write them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/files.h"

namespace kiv::testing {

// An info file's text; `pid` and `parent_pid` are JSON literals written as given ("4242", "\"4242\"",
// "null"); an empty `parent_pid` leaves the key out.
inline std::string info_text(const std::string& pid, const std::string& state = "listener",
                             const std::string& parent_pid = "") {
    std::string text = R"({"owl_id":"o","started":"2026-01-01T00:00:00Z","mode":"m","pid":)" + pid +
                       R"(,"session_id":"s","state":")" + state + "\"";
    if (!parent_pid.empty()) text += R"(,"parent_pid":)" + parent_pid;
    return text + "}";
}

inline std::string info_text(std::uint32_t pid, const std::string& state = "listener") {
    return info_text(std::to_string(pid), state);
}

// The info file of an agent that runs the tests' sleeper, its mode naming that program: without a
// start mark, stop ends only a process that runs the program its info file names.
inline std::string sleeper_info_text(std::uint32_t pid, const std::string& parent_pid = "") {
    std::string text = info_text(std::to_string(pid), "listener", parent_pid);
    text.replace(text.find(R"("mode":"m")"), 10, R"("mode":"kiv_test_sleeper")");
    return text;
}

// A directory name that is not valid Unicode ("bad" and the byte 0xFF on POSIX, "bad" and an unpaired
// surrogate on Windows), and the text the library shows for it, with U+FFFD in place of the bad part.
inline std::filesystem::path non_unicode_name() {
#ifdef _WIN32
    return std::filesystem::path(std::wstring(L"bad\xD800"));
#else
    return std::filesystem::path(std::string("bad\xFF"));
#endif
}
inline const std::string kNonUnicodeShown = "bad\xEF\xBF\xBD";

// Creates the perch directory with the info file's text (none when empty) and, if asked, "ready".
inline void make_perch(const std::filesystem::path& dir, const std::string& info, bool ready = false) {
    std::filesystem::create_directories(dir);
    if (!info.empty()) write_file(dir / "info.json", info);
    if (ready) write_file(dir / "ready", "");
}

// make_perch for a directory whose name is not valid Unicode. Returns the reason when the file
// system cannot hold such a name (wine keeps names as UTF-8, where an unpaired surrogate has no
// place); the test cannot run there.
inline std::optional<std::string> make_non_unicode_perch(const std::filesystem::path& dir, const std::string& info,
                                                         bool ready) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return error.message();
    make_perch(dir, info, ready);
    return std::nullopt;
}

}  // namespace kiv::testing
