#pragma once

// Real git repositories for tests (POSIX only: no git runs under wine). A bare seed repository with
// agent and project worktrees, made with git itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/subprocess.h"
#include "support/files.h"

namespace kiv::testing {

// Runs git with an identity of its own; fails the test when git does not exit 0.
inline std::string git(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-c",
                                  "init.defaultBranch=main", "-c", "advice.detachedHead=false"};
    full.insert(full.end(), args.begin(), args.end());
    auto process = Subprocess::start("git", full, std::nullopt);
    if (!process) {
        ADD_FAILURE() << "git did not start: " << process.error();
        return "";
    }
    const auto exit = process->wait();
    if (!exit || exit->exit_code != 0) {
        ADD_FAILURE() << "git failed: " << (exit ? exit->err : exit.error());
        return "";
    }
    return exit->out;
}

// A bare repository at `seed` whose branch `main` has one commit, and a working clone at `work`
// from which branches are made and pushed.
inline void make_seed(const std::filesystem::path& seed, const std::filesystem::path& work) {
    const std::string seed_text = *path_to_utf8(seed);
    const std::string work_text = *path_to_utf8(work);
    git({"init", "--bare", "--quiet", seed_text});
    git({"init", "--quiet", work_text});
    write_file(work / "README", "seed\n");
    git({"-C", work_text, "add", "README"});
    git({"-C", work_text, "commit", "--quiet", "-m", "first"});
    git({"-C", work_text, "push", "--quiet", seed_text, "main"});
}

// Makes `branch` from main with `extra_commits` more commits and pushes it to the seed.
inline void push_branch(const std::filesystem::path& seed, const std::filesystem::path& work,
                        const std::string& branch, int extra_commits) {
    const std::string work_text = *path_to_utf8(work);
    git({"-C", work_text, "checkout", "--quiet", "-b", branch, "main"});
    for (int i = 0; i < extra_commits; ++i) {
        write_file(work / ("file-" + std::to_string(i)), std::to_string(i));
        git({"-C", work_text, "add", "."});
        git({"-C", work_text, "commit", "--quiet", "-m", "commit " + std::to_string(i)});
    }
    git({"-C", work_text, "push", "--quiet", *path_to_utf8(seed), branch});
    git({"-C", work_text, "checkout", "--quiet", "main"});
}

// Adds a worktree of the seed on `branch` at `path`.
inline void add_worktree(const std::filesystem::path& seed, const std::filesystem::path& path,
                         const std::string& branch) {
    git({"-C", *path_to_utf8(seed), "worktree", "add", "--quiet", *path_to_utf8(path), branch});
}

}  // namespace kiv::testing
