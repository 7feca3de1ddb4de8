#include "support/removal_block.h"

#include <windows.h>

namespace kiv::testing {

RemovalBlock::RemovalBlock(const std::filesystem::path& file) : file_(file) {
    // Readers and writers may share the file; a delete needs a share mode this handle does not grant.
    const HANDLE handle = ::CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    handle_ = handle;
    active_ = true;
}

RemovalBlock::~RemovalBlock() {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace kiv::testing
