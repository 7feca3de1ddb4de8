#pragma once

// The NATS C client's objects owned as unique_ptrs, each destroyed by its own function, and
// durations as its calls and settings take them: a count of nanoseconds or of milliseconds.

#include <chrono>
#include <cstdint>
#include <memory>

namespace kiv {

template <typename Duration>
std::int64_t nanoseconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

template <typename Duration>
std::int64_t milliseconds(Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

template <typename T, void (*destroy)(T*)>
struct NatsDestroyer {
    void operator()(T* handle) const { destroy(handle); }
};

template <typename T, void (*destroy)(T*)>
using NatsHandle = std::unique_ptr<T, NatsDestroyer<T, destroy>>;

}  // namespace kiv
