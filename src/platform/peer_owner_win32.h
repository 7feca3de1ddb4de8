#pragma once

// The second half of loopback_peer_owner on Windows: once the system's table of TCP connections has
// named the process that holds the peer's socket, the account that process runs as. Apart so that
// tests reach it under wine, whose table names no process for any connection.

#include <cstdint>

#include "platform/peer_owner.h"

namespace kiv {

// Us when process `pid` runs as this process's user (the users of their tokens are one SID), Other
// when it runs as another, with that SID as the detail; Unknown, saying why, when the process cannot
// be opened or its token read (another account's process often cannot be, without privileges).
PeerOwner process_owner(std::uint32_t pid);

}  // namespace kiv
