#pragma once

// Where a frame read whole is answered: the listener's promise to a sender that waits for the
// acknowledgement. On a thread of its own, in order of arrival, each frame's message is handed
// straight to the sink when it has nothing else to do and is done within DIRECT_HAND_OVER_LIMIT,
// or else committed to the agent's own spool (claimed, when its hand-over is under way already); a
// message handed straight over is committed to the agent's history (its place in the spool's order
// taken as it arrived). Only then is the acknowledgement written. A sender that gave up waiting (it
// reset the connection) has stored the message itself, so its frame is dropped unanswered.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include "agent/frame_reader.h"
#include "agent/hand_over.h"
#include "delivery/frame.h"
#include "store/history.h"

namespace kiv {

// How long the listener waits for its own spool's lock when it stores a frame's message: well within
// the sender's wait for the acknowledgement.
inline constexpr std::chrono::milliseconds INTAKE_BUSY_TIMEOUT{1000};

class Intake {
public:
    // `done(bytes)` is told when a frame's bytes are no longer held.
    // Stores in the spool through `spool` (the listener's connection, shared with its hand-over).
    // `clock` stamps the arrival of each message (the perch's home's).
    Intake(SpoolConnection& spool, HandOver& hand_over, const ListenOptions& options, WallClock clock,
           std::function<void(std::size_t)> done);
    ~Intake();  // finishes
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    void push(ArrivedFrame frame);
    // From now on every message is stored, none handed straight over: the agent is ending.
    void store_only();
    // Answers every frame pushed so far, then ends the thread.
    void finish();

private:
    // A frame's message on its way to the spool.
    struct Arrival {
        ArrivedFrame frame;
        std::shared_ptr<const ReceivedMessage> message;
    };
    void run();
    // The frame's message, or none when the frame is done with (its sender gone, one that sent more
    // than a frame, a message held aside).
    std::optional<std::shared_ptr<const ReceivedMessage>> take_in(ArrivedFrame& frame);
    // Offers the message to the sink and answers its sender; false when it is to wait in the spool
    // (the sink has others to take first, or the agent is ending), with its sender not yet answered.
    bool hand_straight_over(ArrivedFrame& frame, const std::shared_ptr<const ReceivedMessage>& message);
    DbResult<std::int64_t> store(const ReceivedMessage& message, bool claimed, std::int64_t failures);
    // Stores the messages in one transaction and then answers each of their senders.
    void store_together(std::vector<Arrival>& arrivals);
    void report_unstored(const DbError& error);
    // Keeps the message of a frame whose sender's account could not be told where only `owl retry`
    // takes it in, and says so.
    void hold_aside(const FrameText& parsed, const std::string& peer);

    SpoolConnection& spool_;
    const std::filesystem::path perch_;
    const WallClock clock_;
    HandOver& hand_over_;
    const ListenOptions& options_;
    const std::function<void(std::size_t)> done_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ArrivedFrame> frames_;
    bool store_only_ = false;
    bool finishing_ = false;
    std::optional<HistoryWriter> history_;  // none when nothing handed over is kept; the intake thread's
    std::thread thread_;
};

}  // namespace kiv
