#pragma once

// The listener's network side: one thread that accepts connections and reads their frames, all
// connections at once, so that a silent or slow peer holds up nobody but itself. Each connection
// has the frame time limit from its accept; the frames being read never hold more than the
// in-flight limit between them, counted by the lengths they announce (a connection whose frame does
// not fit waits, unread, its bytes kept by the system). A whole frame goes on, with its connection,
// to be acknowledged there.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "delivery/peer_gate.h"
#include "kiv/listen.h"
#include "platform/net.h"

namespace kiv {

// A frame read whole, with the connection its acknowledgement goes back on.
struct ArrivedFrame {
    TcpConnection connection;
    std::string text;
    std::size_t reserved;  // counted against the in-flight limit until handed back with release()
    // Its sender had closed before its account could be told: kept aside, never handed over.
    bool held = false;
    std::string peer = {};  // the sender's address, when held
};

class FrameReader {
public:
    // Starts reading on a thread of its own; `deliver` is called on that thread for each frame.
    // `gate` judges each connection as it is accepted: one refused is closed unread.
    // `in_flight` counts the bytes of the frames being read and of those delivered whose bytes are
    // still held; whoever lets a delivered frame go takes its `reserved` off.
    FrameReader(TcpListener& listener, PeerGate& gate, const ListenOptions& options, std::atomic<std::size_t>& in_flight,
                std::function<void(ArrivedFrame)> deliver);
    ~FrameReader();  // finishes
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Accepts every connection still waiting, then calls `stopped_accepting` (which closes the
    // listening socket: nothing can be left waiting to be reset), reads the frames of the
    // connections taken, each within its limit, and ends the thread. Returns once it has ended.
    void finish(const std::function<void()>& stopped_accepting);

private:
    void run();

    TcpListener& listener_;
    PeerGate& gate_;
    const ListenOptions options_;
    const std::function<void(ArrivedFrame)> deliver_;
    std::atomic<std::size_t>& in_flight_;
    std::atomic<bool> finishing_{false};
    std::function<void()> stopped_accepting_;
    std::thread thread_;
};

}  // namespace kiv
