#pragma once

// What the owl command prints for a person (without --json).

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/outcomes.h"
#include "kiv/send.h"

namespace kiv::owl_cli {

// Prints the outcome as its JSON text and one line feed; false (said on `err`) when it cannot be
// rendered.
template <typename Outcome>
bool print_json(const Outcome& outcome, std::ostream& out, std::ostream& err) {
    const JsonText text = render_json(outcome);
    if (!text) {
        err << "owl: " << text.error().message << "\n";
        return false;
    }
    out << *text << "\n";
    return true;
}

// The text with every control character but tab (C0, DEL and C1), and but line feed when asked, shown
// as U+FFFD: what others wrote is data, and escape sequences in it must not reach the terminal.
std::string shown_safely(std::string_view text, bool keep_line_feeds = false);

// The outcome as sent_message_text words it (kiv/send.h), shown safely: "sent to scout", "sent to
// scout (into its spool)", "queued for scout (waiting in its spool)", "message is empty"...
std::string send_text(const SentMessage& sent);

// The answer alone, its lines kept and other control characters shown safely (so that
// `answer=$(owl ring reviewer "ready?")` works), "queued for scout (no answer: the question waits
// in its spool)", "no perch named scout" or "message is empty".
std::string ring_text(const RingOutcome& outcome);

// An aligned table (ID, STATE, ONLINE, LIVE, PENDING, then PARKED when messages are parked and GROUPS
// when an agent joined any), online agents first, then a line for each spool that could not be read; nothing when there are no agents.
std::string agents_table(const ListOutcome& outcome);

// The machines of the bridges (`owl list --hosts`), one row per agent (one row of dashes for a machine
// with none): HOST, ID (as a sender here names it, "scout@gpu-box"), STATE, PENDING, SEEN; nothing
// when there are none.
std::string hosts_table(const std::vector<HostEntry>& hosts);

// "stopped scout" for one agent; for all of them, how many were running and ended ("stopped 2
// running agents: a, b") and how many perches were cleared ("cleared 9 perches"). Then the processes
// left running and the spools kept. Nothing when nothing was stopped.
std::string stop_text(const StopOutcome& outcome);

// A received message for a person: "<time> <sender>: <first line>", further lines indented by four
// spaces; "-" stands for no sender. Control characters other than tab show as U+FFFD, so that no
// message can steer the terminal it is shown on.
std::string message_text(const ReceivedMessage& message);

// A message of the history: "<time> <sender> -> <agent> (<via>[, waiting]): <first line>", further
// lines as message_text shows them.
std::string log_text(const LogEntry& entry);

// "scout (live)" or "scout (not live)".
std::string whoami_text(const WhoamiOutcome& outcome);

// One line per check ("[pass] name: detail", the mark coloured when `colour`), then the counts.
std::string doctor_text(const DoctorOutcome& outcome, bool colour);

}  // namespace kiv::owl_cli
