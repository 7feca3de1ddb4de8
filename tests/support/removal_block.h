#pragma once

// A file that cannot be deleted while a test holds it, for the tests of repairs that fail.

#include <filesystem>

namespace kiv::testing {

// Keeps `file` from being deleted for the lifetime of the object, by the platform's own means. On
// POSIX its folder loses its write permission and, for a process that permissions do not stop (root),
// gains the immutable flag; nothing can then be added to or removed from that folder. On Windows the
// file is held open without delete sharing. The file stays readable either way.
class RemovalBlock {
public:
    explicit RemovalBlock(const std::filesystem::path& file);
    ~RemovalBlock();
    RemovalBlock(const RemovalBlock&) = delete;
    RemovalBlock& operator=(const RemovalBlock&) = delete;

    // False when this system offers no way to block the removal (then the test cannot run here).
    bool active() const { return active_; }

private:
    std::filesystem::path file_;
    bool active_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int saved_mode_ = -1;  // the folder's permission bits, once changed
    bool immutable_ = false;
#endif
};

}  // namespace kiv::testing
