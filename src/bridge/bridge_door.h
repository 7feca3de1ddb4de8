#pragma once

// The bridge's door for owl on this machine: a loopback listener that reads one request per
// connection (bridge_wire.h), within size and time limits, and writes back what the bridge answers.
// Each connection is served on a thread of its own, at most kBridgeDoorConnections at once; those
// beyond wait in the listener's queue (the system's backlog bounds it) until one is done. Only this
// account's processes are served: any other connection is closed before a byte of it is read
// (delivery/peer_gate.h), since whoever is served sends through this machine's NATS identity.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery/bridge_wire.h"
#include "delivery/peer_gate.h"
#include "platform/net.h"

namespace kiv {

// The answer line (with its line feed) to a request and the text that followed it.
using BridgeDoorHandler = std::function<std::string(const BridgeRequestHead& request, std::string_view text)>;

class BridgeDoor {
public:
    static constexpr std::size_t kBridgeDoorConnections = 32;

    // Listens on 127.0.0.1 with a port the system chooses; the error says why it cannot. `report`
    // is told of the connections refused (delivery/peer_gate.h), on the acceptor's thread.
    static std::expected<std::unique_ptr<BridgeDoor>, std::string> open(BridgeDoorHandler handler,
                                                                         PeerGate::Report report = nullptr);
    ~BridgeDoor();  // stops accepting and waits for the connections being served
    BridgeDoor(const BridgeDoor&) = delete;
    BridgeDoor& operator=(const BridgeDoor&) = delete;

    std::string address() const;

private:
    BridgeDoor(TcpListener listener, BridgeDoorHandler handler, PeerGate::Report report);
    void accept_loop();
    void serve(TcpConnection connection);

    TcpListener listener_;
    BridgeDoorHandler handler_;
    PeerGate gate_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> serving_{0};
    std::mutex slots_mutex_;  // with slot_freed_: the acceptor waits for a free slot
    std::condition_variable slot_freed_;
    // The connections being served, each with the flag its thread sets as it ends, for the acceptor
    // to join finished ones as it goes.
    struct Served {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex threads_mutex_;
    std::vector<Served> threads_;
    std::jthread acceptor_;
};

}  // namespace kiv
