#pragma once

// The git stand-in (child/fake_git.cpp) installed as "git" in a folder of its own, and PATH pointed
// at that folder alone for the lifetime of the object.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/path_text.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv::testing {

class FakeGitOnPath {
public:
    FakeGitOnPath() {
#ifdef _WIN32
        const char* name = "git.exe";
#else
        const char* name = "git";
#endif
        std::filesystem::copy_file(helper_program("kiv_test_fake_git"), bin_.path() / name);
    }
    const std::filesystem::path& dir() const { return bin_.path(); }

private:
    TempDir bin_;
    ScopedEnv path_{{"PATH", path_to_utf8(bin_.path())}};
};

// True once the process has ended (a zombie that nobody has reaped yet counts as ended), waiting up
// to five seconds for it.
inline bool process_ends(std::uint32_t pid) {
    for (int attempt = 0; attempt < 100; ++attempt) {
#ifdef _WIN32
        if (!process_alive(pid)) return true;
#else
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        const auto state_at = line.rfind(')') + 2;
        if (state_at < line.size() && line[state_at] == 'Z') return true;
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace kiv::testing
