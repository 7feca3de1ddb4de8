#pragma once

// The git stand-in (child/fake_git.cpp) installed as "git" in a folder of its own, and PATH pointed
// at that folder alone for the lifetime of the object.

#include <chrono>
#include <filesystem>

#include "kiv/home.h"
#include "platform/path_text.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv::testing {

// The git time limit of tests that run the stand-in: wide enough for a process start under an
// emulator (seconds on a busy machine), where the production limit would end the run first.
inline constexpr std::chrono::seconds kGitLimit{60};

// The environment's home with that git limit.
inline Home home_with_git_limit() {
    Home home = home_from_environment();
    home.limits.git = kGitLimit;
    return home;
}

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

}  // namespace kiv::testing
