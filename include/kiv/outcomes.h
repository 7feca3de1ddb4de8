#pragma once

// The outcome records of the tool's commands and their compact JSON forms, which callers (scripts,
// other agents, host programs) read. Fields are declared in the order their JSON keys are written; a
// field said to have no JSON key is for the library's callers only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/errors.h"

namespace kiv {

// Unconfirmed: only for another machine's agent (ID@HOST), a message published to NATS whose storing
// the server did not confirm: neither sent nor refused, it may arrive.
enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage, Unconfirmed };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage };
enum class StopMode { Single, All };
enum class CheckStatus { Pass, Warn, Fail };
enum class MessageVia { Tcp, Spool };
// A message's part in a ring (`owl ring`): the question, asked from the ring's temporary id and
// logged under the asker's own, or the answer the asked agent gave.
enum class RingPart { None, Question, Answer };

struct SendOutcome {
    std::string target;  // the target id exactly as the caller gave it
    SendStatus status;
    bool queued;  // the target was not live: the message waits in its spool
};

// The way a message went, which SendOutcome's status does not say (it says whether the target is
// live); no JSON form. For the words a person reads and for callers that must know whether a
// message is in a spool.
enum class SendPath {
    None,          // nowhere: no perch, or an empty message
    Tcp,           // over TCP: the agent has it
    SpoolUntaken,  // into the target's spool: the address it registered did not take the message
    Spool,         // into the target's spool: it has no address to be reached at
    Bridge,        // to another machine's agent, through the home's bridge (Sent, or Queued in its spool there)
    BridgeWaiting, // to another machine's agent: stored in NATS until that machine's bridge takes it
    BridgeAlreadyStored,  // to another machine's agent: NATS had stored the same message lately, and kept that one
};

struct RingOutcome {
    std::string target;
    RingStatus status;
    std::optional<std::string> reply;
};

struct WhoamiOutcome {
    std::string owl_id;
    bool is_live;  // its perch is live: its ready marker and its own process alive (store/liveness.h)
};

struct ListEntry {
    std::string id;  // the perch directory name
    std::uint64_t pending;
    std::string state;  // lower-case state name
    // Its ready marker exists and its process (or its parent) is alive: send's rule (store/liveness.h).
    bool online;
    // Its recorded state is "live", online or not; not WhoamiOutcome's is_live, which is about the perch.
    bool is_live;
    // Why the spool could not be read (pending is then 0); absent when it was read or the perch has
    // none. In JSON only when present: "spool_error" after the other keys.
    std::optional<std::string> spool_error = std::nullopt;
    // The groups the agent joined (`owl listen --group`). In JSON only when there are any: "groups",
    // an array of names, after the other keys.
    std::vector<std::string> groups = {};
    // How many of the pending messages are parked: their hand-over failed so often that the
    // listener no longer tries them by itself (`owl retry` hands them back). In JSON only when there
    // are any: "parked", after the other keys.
    std::uint64_t parked = 0;
};

// What a message sent to a group (or to everyone) became for each member: its send outcome, or the
// error that kept it from the member (then outcome is absent).
struct MemberOutcome {
    std::string target;
    std::optional<SendOutcome> outcome = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    SendPath path = SendPath::None;  // the way the message went; no JSON key
};

struct GroupSendOutcome {
    std::string target;  // "@reviewers", or "*" for every agent
    std::vector<MemberOutcome> members;  // sorted by id
};

// A machine joined through the bridges (`owl bridge`), as its bridge last said: its name, when it
// said so, and its agents online then.
struct HostEntry {
    std::string host;
    std::int64_t seen;  // seconds since the Unix epoch; in JSON as RFC 3339 text in UTC
    std::vector<ListEntry> agents;
};

struct ListOutcome {
    std::vector<ListEntry> online;
    std::vector<ListEntry> offline;
    // The machines of the bridges, sorted by name, when they were asked for (`owl list --hosts`); in
    // JSON only then: "hosts", after the other keys.
    std::optional<std::vector<HostEntry>> hosts = std::nullopt;
};

// A recorded process that stop left running: it started after the perch's info file was last
// written, so it is not the agent but a process that got the agent's id after it ended.
struct SparedProcess {
    std::string id;  // the perch
    std::uint32_t pid;
};

struct StopOutcome {
    std::vector<std::string> stopped;
    StopMode mode;
    // In JSON only when not empty: "spared" after the other keys, a list of {"id", "pid"}.
    std::vector<SparedProcess> spared = {};
    // In JSON only when not empty: "kept_spools" after "spared", the perches that stop would have
    // removed whole (a working agent's, or one without a valid info file) but whose spool still held
    // messages waiting: the spool stayed, everything else went.
    std::vector<std::string> kept_spools = {};
    // The perches whose agent was running and was ended (the rest had none running, and were only
    // cleared); no JSON key.
    std::vector<std::string> ended = {};
};

struct DoctorCheck {
    std::string name;
    std::string status;  // "pass", "warn" or "fail" as the doctor writes it; free text otherwise
    std::string detail;
};

struct DoctorOutcome {
    std::vector<DoctorCheck> checks;
    std::uint32_t pass_count;
    std::uint32_t warn_count;
    std::uint32_t fail_count;
};

// One message as a listening agent or the inbox hands it over: the line record of `owl listen` and
// `owl inbox` with --json.
struct ReceivedMessage {
    std::optional<std::int64_t> id;  // the spool row; absent for a message that came over TCP
    std::string from;                // "" when the sender named none
    std::string body;
    MessageVia via;
    std::int64_t received;  // Unix seconds: when the spool took it, or when it arrived over TCP
};

// One message of an agent's history (`owl log`): the line record of `owl log --json`.
struct LogEntry {
    std::int64_t time;  // Unix seconds: when the spool took it, or when it arrived over TCP
    std::string from;   // "" when the sender named none
    std::string to;     // the agent that received it (its perch)
    MessageVia via;     // tcp: handed straight from a connection; spool: taken from (or waiting in) the spool
    std::string body;
    bool waiting;  // still waiting in the spool, not yet taken
    // Of a parked message (waiting, no longer handed over by its listener by itself: `owl retry`):
    // how many hand-overs failed, and why the last did where that is known ("" otherwise). In JSON
    // only for such a message: "parked" (the number) and "failure", after the other keys.
    std::optional<std::int64_t> parked = std::nullopt;
    std::string failure = {};
    // Of a ring's question or answer: "ring" ("question" or "answer") in JSON, after the other keys.
    // An answer's `from` is the agent that was asked, its `to` the asker, and it follows its question.
    RingPart ring = RingPart::None;
};

// What one doctor check produces before the run turns it into a DoctorCheck; no JSON form.
struct CheckLine {
    std::string name;
    std::string detail;
    CheckStatus status;
};

// The texts that stand for the enumeration values in JSON and in check lines; here with the records,
// so that every layer that fills one may name its values ("question" or "answer", and "" for
// RingPart::None).
constexpr std::string_view status_text(SendStatus status) {
    switch (status) {
        case SendStatus::Sent: return "sent";
        case SendStatus::Queued: return "queued";
        case SendStatus::NoPerch: return "no_perch";
        case SendStatus::EmptyMessage: return "empty_message";
        case SendStatus::Unconfirmed: return "unconfirmed";
    }
    return "";
}

constexpr std::string_view status_text(RingStatus status) {
    switch (status) {
        case RingStatus::SentAndReplied: return "sent_and_replied";
        case RingStatus::Queued: return "queued";
        case RingStatus::NoPerch: return "no_perch";
        case RingStatus::EmptyMessage: return "empty_message";
    }
    return "";
}

constexpr std::string_view mode_text(StopMode mode) {
    switch (mode) {
        case StopMode::Single: return "single";
        case StopMode::All: return "all";
    }
    return "";
}

constexpr std::string_view via_text(MessageVia via) {
    switch (via) {
        case MessageVia::Tcp: return "tcp";
        case MessageVia::Spool: return "spool";
    }
    return "";
}

constexpr std::string_view ring_part_text(RingPart part) {
    switch (part) {
        case RingPart::None: return "";
        case RingPart::Question: return "question";
        case RingPart::Answer: return "answer";
    }
    return "";
}

constexpr std::string_view status_text(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass: return "pass";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Fail: return "fail";
    }
    return "";
}

// Compact JSON text of a record: keys in declaration order, no whitespace, every field written.
// Text that is not valid UTF-8 is rendered with U+FFFD in place of the bad bytes. The error
// alternative (Internal) carries the JSON writer's message; these records give it no cause to fail.
using JsonText = Result<std::string>;
JsonText render_json(const SendOutcome& outcome);
JsonText render_json(const RingOutcome& outcome);
JsonText render_json(const WhoamiOutcome& outcome);
JsonText render_json(const ListEntry& entry);
JsonText render_json(const ListOutcome& outcome);
JsonText render_json(const HostEntry& host);
JsonText render_json(const StopOutcome& outcome);
JsonText render_json(const DoctorCheck& check);
JsonText render_json(const DoctorOutcome& outcome);
JsonText render_json(const ReceivedMessage& message);
JsonText render_json(const LogEntry& entry);
// {"target":"@reviewers","members":[{"target":"scout","status":"sent","queued":false},
// {"target":"sentry","error":"..."}]}: each member as its send outcome renders, or its id and error.
JsonText render_json(const GroupSendOutcome& outcome);

// The JSON form of a message, the same bytes as render_json, handed to `write` in pieces of at most
// a few tens of kilobytes, so that a large body is never held twice (a listener printing a 16 MiB
// message). Returns false as soon as `write` does.
bool write_json(const ReceivedMessage& message, const std::function<bool(std::string_view)>& write);

}  // namespace kiv
