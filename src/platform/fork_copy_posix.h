#pragma once

// What the subprocess service's forked copies of this process (the keeper, a program's shepherd)
// share: they are made without a new program, from a process that may have other threads, so they
// keep to system calls (no allocation, no lock another thread may have held at the fork).

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace kiv {

// The highest descriptor number a copy must close when close_range is missing, looked up before
// the fork (sysconf and getrlimit are not safe to call in a forked copy).
inline int highest_descriptor() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
}

// Closes every descriptor from `first` up, so that no socket, pipe or file of this process stays
// open through the copy. Safe in a forked copy.
inline void close_descriptors_from(int first, int highest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    for (int fd = first; fd < highest; ++fd) ::close(fd);
}

}  // namespace kiv
