#pragma once

// The NATS C client's objects owned as unique_ptrs, each destroyed by its own function.

#include <memory>

namespace kiv {

template <typename T, void (*destroy)(T*)>
struct NatsDestroyer {
    void operator()(T* handle) const { destroy(handle); }
};

template <typename T, void (*destroy)(T*)>
using NatsHandle = std::unique_ptr<T, NatsDestroyer<T, destroy>>;

}  // namespace kiv
