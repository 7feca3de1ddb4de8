#pragma once

// The commands of the owl program, one file each, defined through one table: a command's name and
// summary as the help lists them, and a definition that adds its arguments, options and help to
// its part of the command line and returns what runs it once the line is parsed.

#include <CLI/CLI.hpp>

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "kiv/home.h"

namespace kiv::owl_cli {

// What a command runs with.
struct CommandIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    const CLI::App& app;                   // the whole program, for the help command
    const std::vector<std::string>& exec;  // the words after listen's --exec, which owl does not parse
    // The home the environment names: read once, when the command first asks (a command that needs
    // none, such as help, runs where the environment names no home).
    std::function<const Home&()> home;
};

using CommandHandler = std::function<int(const CommandIo&)>;

// The longest wait or time limit a command takes: beyond it a count of milliseconds would soon
// overflow.
inline constexpr double kLongestWaitSeconds = 86400;

struct Command {
    const char* name;
    const char* summary;
    CommandHandler (*define)(CLI::App& command);
};

// Every command, in the order the help lists them.
std::span<const Command> commands();

// The definitions, in the files of their commands (send_command.cpp defines send).
CommandHandler define_send(CLI::App& command);
CommandHandler define_list(CLI::App& command);
CommandHandler define_stop(CLI::App& command);
CommandHandler define_doctor(CLI::App& command);
CommandHandler define_listen(CLI::App& command);
CommandHandler define_ring(CLI::App& command);
CommandHandler define_inbox(CLI::App& command);
CommandHandler define_bridge(CLI::App& command);
CommandHandler define_log(CLI::App& command);
CommandHandler define_whoami(CLI::App& command);
CommandHandler define_mcp(CLI::App& command);
CommandHandler define_web(CLI::App& command);
CommandHandler define_hook(CLI::App& command);
CommandHandler define_setup(CLI::App& command);
CommandHandler define_init(CLI::App& command);
CommandHandler define_forget(CLI::App& command);
CommandHandler define_retry(CLI::App& command);
CommandHandler define_help(CLI::App& command);

// The help of a command, or of owl when `command` is null.
std::string help_text(const CLI::App& app, const CLI::App* command);

// The message "owl: unknown command 'WORD'", with the closest command when one is close.
std::string unknown_command(const CLI::App& app, const std::string& word);

}  // namespace kiv::owl_cli
