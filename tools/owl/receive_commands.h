#pragma once

// The receiving side of the owl command: listen (hold a perch and take messages as they come), ring
// (ask and wait for the answer) and inbox (read the messages waiting in a spool).

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kiv::owl_cli {

struct ListenArgs {
    std::string id;
    std::string state = "listener";
    std::optional<std::string> address;  // a literal socket address; 127.0.0.1 with any port when absent
    std::optional<std::uint32_t> parent_pid;
    bool json = false;
    double exec_timeout_seconds = 60;
    std::vector<std::string> exec;  // the program and its arguments; empty prints the messages
};

struct RingArgs {
    std::string target;
    std::string body = "-";
    std::optional<std::string> from;  // $OWL when absent
    double timeout_seconds = 30;
    bool json = false;
};

struct InboxArgs {
    std::optional<std::string> id;  // $OWL when absent
    bool peek = false;
    std::optional<std::size_t> limit;
    bool json = false;
};

int listen_command(const ListenArgs& args, std::ostream& out, std::ostream& err);
int ring_command(const RingArgs& args, std::istream& in, std::ostream& out, std::ostream& err);
int inbox_command(const InboxArgs& args, std::ostream& out, std::ostream& err);

}  // namespace kiv::owl_cli
