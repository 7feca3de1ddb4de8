#pragma once

#include "kiv/perch_hold.h"
#include "platform/net.h"

namespace kiv {

// The listening socket of a hold, for the code that accepts on it (the listener, ring's wait for its
// answer, tests): a platform type, so it stays out of the public header. Null once the hold has
// stopped listening.
struct PerchHoldAccess {
    static TcpListener* listener(PerchHold& hold) { return hold.listener_.get(); }
};

}  // namespace kiv
