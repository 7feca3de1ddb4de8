// owl mcp: the MCP server over standard input and output, one JSON-RPC message per line. Nothing but
// protocol messages is ever written to standard output; diagnostics go to standard error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "command.h"
#include "help_format.h"
#include "human_output.h"
#include "id_argument.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/listen.h"
#include "kiv/session.h"
#include "kiv/version.h"
#include "mcp/mcp_server.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"
#include "platform/output.h"

namespace kiv::owl_cli {
namespace {

struct McpArgs {
    std::optional<std::string> id;       // $OWL when absent
    std::optional<std::string> session;  // a session's own agent, found or chosen from this base id
    bool allow_stop = false;
    bool allow_fix = false;
    bool no_hold = false;
    bool channel = false;
    std::vector<std::string> allow_from;
    std::vector<std::string> groups;
};

namespace fs = std::filesystem;

// How often the server looks at whether it should end, and (without a hold) at the inbox's files.
constexpr std::chrono::milliseconds kLookInterval{250};

// An ending session closes its door at once: a sender that looked its address up just before finds
// it closed and queues the message, which waits in the inbox for the next session.
constexpr std::chrono::milliseconds kWithdrawGrace{100};

// Lines of standard input, read on a thread of their own so that the server can look at the inbox
// while the host is silent. Of a line longer than MCP_MAX_MESSAGE only the start is kept.
class LineReader {
public:
    // The thread is given what it reads with and into, never this object, which may be gone
    // before the thread has even started.
    explicit LineReader(std::istream& in) {
        thread_ = std::thread([state = state_, input = in.rdbuf()] { read(state, input); });
    }
    ~LineReader() {
        // Blocked in a read of standard input that may never return: the process ends around it.
        thread_.detach();
    }

    struct Line {
        std::string text;
        bool too_long = false;  // `text` is only the start of it
    };
    struct Next {
        bool ended = false;        // standard input is closed and every line was taken
        std::optional<Line> line;
    };

    // The next line, waiting at most `limit` for one.
    Next next(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, limit, [&] { return !state_->lines.empty() || state_->ended; });
        Next next;
        if (!state_->lines.empty()) {
            next.line = std::move(state_->lines.front());
            state_->lines.pop_front();
        } else {
            next.ended = state_->ended;
        }
        return next;
    }

private:
    // Shared with the thread, which may outlive this object until the process ends.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Line> lines;
        bool ended = false;
    };

    static void read(const std::shared_ptr<State>& state, std::streambuf* input) {
        Line line;
        for (;;) {
            const auto c = input->sbumpc();
            if (c == std::char_traits<char>::eof() || c == '\n') {
                const bool ended = c == std::char_traits<char>::eof();
                {
                    std::lock_guard lock(state->mutex);
                    if (!ended || !line.text.empty() || line.too_long) state->lines.push_back(std::move(line));
                    state->ended = ended;
                }
                line = Line{};
                state->changed.notify_all();
                if (ended) {
                    abandon_output_while_ending();
                    return;
                }
                continue;
            }
            if (line.too_long) continue;
            line.text.push_back(static_cast<char>(c));
            if (line.text.size() > MCP_MAX_MESSAGE) {
                line.too_long = true;
                line.text.resize(MCP_KEPT_OF_A_LONG_LINE);
                line.text.shrink_to_fit();  // give the memory back at once
            }
        }
    }

    // The host closed our input: it has ended or is ending, and may never read what we write. The
    // lines already read are still answered, but a write it does not take gives up, so the server
    // ends within a second (the messages such a write carried are not marked delivered). Asked again
    // until the process ends, for a write that starts blocking later.
    [[noreturn]] static void abandon_output_while_ending() {
        for (;;) {
            abandon_blocked_output();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// Without a hold, nothing tells the server of a message that a sender queued: it looks at the
// spool's files (their sizes and times, never opening the database) and at the marker senders
// write.
class InboxFiles {
public:
    explicit InboxFiles(fs::path perch) : perch_(std::move(perch)) { (void)changed(); }

    bool changed() {
        std::string now;
        for (const char* name : {"spool.db", "spool.db-wal", ".has-messages"}) {
            std::error_code failed;
            const auto size = fs::file_size(perch_ / name, failed);
            const auto time = failed ? fs::file_time_type{} : fs::last_write_time(perch_ / name, failed);
            now += std::to_string(failed ? -1 : static_cast<long long>(size)) + ":" +
                   std::to_string(time.time_since_epoch().count()) + ";";
        }
        const bool differs = now != seen_;
        seen_ = std::move(now);
        return differs;
    }

private:
    fs::path perch_;
    std::string seen_;
};

// Holds the agent's perch (unless told not to, or no id is given) and serves until standard input
// closes or an interrupt comes (exit 0), or standard output cannot be written (exit 2). The perch
// is released on every one of these ways out. An agent already live elsewhere: exit 2 before
// anything is read.
int mcp_command(const McpArgs& args, std::istream& in, std::ostream& out, std::ostream& err) {
    (void)out;  // written unbuffered, in writes that give up when the server ends
    if (args.session && (args.id || args.no_hold)) {
        err << "owl: --session finds or chooses the session's own id and holds it: leave out --id and --no-hold\n";
        return EXIT_ERROR;
    }
    std::string id = args.session ? std::string() : args.id.value_or(env_var("OWL").value_or(""));
    if (!id.empty()) {
        if (auto problem = id_argument_problem(id)) {
            err << "owl: " << *problem << "\n";
            return EXIT_ERROR;
        }
    }
    if (!args.allow_from.empty() && !args.channel) {
        err << "owl: --allow-from says whose messages --channel pushes; give --channel too\n";
        return EXIT_ERROR;
    }
    if (args.channel && (args.no_hold || (id.empty() && !args.session))) {
        err << "owl: --channel pushes the messages of the agent's perch: give --id ID (or set OWL), without --no-hold\n";
        return EXIT_ERROR;
    }
    const auto retention = history_retention();
    if (!retention) {
        err << "owl: " << retention.error().message << "\n";
        return EXIT_ERROR;
    }
    InterruptWatch interrupt;  // from here on every way out releases the perch
    std::optional<PerchHold> hold;
    if (args.session) {
        const auto host = current_session_host();
        if (!host) {
            err << "owl: cannot tell the coding agent's process this server runs under, which names its session\n";
            return EXIT_ERROR;
        }
        auto held = hold_session_perch(*args.session, *host, {.state = AgentState::Live, .groups = args.groups});
        if (!held) {
            err << "owl: " << shown_safely(held.error().message) << "\n";
            return EXIT_ERROR;
        }
        hold.emplace(std::move(*held));
        id = hold->id();
    } else if (!args.no_hold && !id.empty()) {
        auto held = PerchHold::hold({.id = id, .state = AgentState::Live, .groups = args.groups});
        if (!held) {
            err << "owl: " << shown_safely(held.error().message) << "\n";
            return EXIT_ERROR;
        }
        hold.emplace(std::move(*held));
        id = hold->id();  // as the owlery spells it
    }

    std::atomic<bool> ending{false};
    std::atomic<bool> output_failed{false};
    const auto should_stop = [&] { return ending.load() || output_failed.load() || interrupt.requested(); };
    std::mutex writes;  // answers, notifications and pushes come from several threads
    bool torn = false;  // a write gave up halfway: nothing more may follow on that line
    const McpWrite write = [&](std::string_view message) {
        std::string line;
        line.reserve(message.size() + 1);
        line.append(message).push_back('\n');
        std::lock_guard lock(writes);
        if (output_failed || torn) return false;
        const OutputResult result = write_standard_output(line, should_stop);
        if (result == OutputResult::Failed) output_failed = true;
        if (result == OutputResult::GaveUp) torn = true;
        return result == OutputResult::Written;
    };
    McpServer server({.id = id,
                      .allow_stop = args.allow_stop,
                      .allow_fix = args.allow_fix,
                      .holds_perch = hold.has_value(),
                      .channel = args.channel,
                      .allow_from = args.allow_from,
                      .version = std::string(version()),
                      .should_stop = should_stop},
                     write);

    std::mutex err_writes;
    std::atomic<bool> told_to_stop{false};
    std::thread listener;
    ListenOptions listen_options;
    listen_options.history_retention = *retention;
    const MessageSink sink = [&](const ReceivedMessage& message) { return server.push(message); };
    if (hold) {
        listen_options.keep_for_inbox = [&](std::string_view from) { return !server.pushes(from); };
        listen_options.arrived = [&] { server.inbox_changed(); };
        listen_options.withdraw_grace = kWithdrawGrace;
        listen_options.report_loss = [&](const std::string& reason) {
            std::lock_guard lock(err_writes);
            err << "owl: " << reason << "\n";
            err.flush();
        };
        // Peers refused or held aside: the sender ids in it are other agents' text.
        listen_options.report_door = [&](const std::string& reason) {
            std::lock_guard lock(err_writes);
            err << "owl: " << shown_safely(reason) << "\n";
            err.flush();
        };
        listener = std::thread([&] {
            try {
                const auto end = run_listener(*hold, sink, should_stop, listen_options);
                if (!end) {
                    std::lock_guard lock(err_writes);
                    err << "owl: " << end.error().message << "\n";
                } else if (*end == ListenEnd::Poisoned) {
                    told_to_stop = true;
                }
            } catch (const std::exception& failure) {  // the system refused a thread, or memory
                std::lock_guard lock(err_writes);
                err << "owl: the agent's listener ended: " << failure.what() << "\n";
            }
            ending = true;  // the session ends with its agent
        });
    }

    // Every way out of the loop, an exception included, ends the calls, the listener and the hold.
    std::optional<std::string> failed;
    try {
        LineReader reader(in);
        std::optional<InboxFiles> inbox_files;
        if (!hold && !id.empty() && is_single_path_component(id)) {
            try {
                inbox_files.emplace(perch_dir(id));
            } catch (const std::exception&) {
                // A home that cannot be used: the tools say so when they are called.
            }
        }
        while (!should_stop()) {
            const LineReader::Next next = reader.next(kLookInterval);
            if (next.ended) break;
            if (next.line) {
                if (next.line->too_long) server.too_long(next.line->text);
                else server.handle(next.line->text);
            }
            if (inbox_files && inbox_files->changed()) server.inbox_changed();
        }
    } catch (const std::exception& failure) {
        failed = failure.what();
    }
    ending = true;
    server.finish();  // calls still waiting end unanswered: the host has gone, or told us to end
    if (listener.joinable()) listener.join();
    if (hold) hold->release();
    interrupt.released();
    if (failed) {
        err << "owl: " << *failed << "\n";
        return EXIT_ERROR;
    }
    if (output_failed) {
        err << "owl: cannot write to standard output\n";
        return EXIT_ERROR;
    }
    if (told_to_stop) err << "stopped: " << shown_safely(id) << " was told to stop\n";
    return EXIT_DONE;
}

}  // namespace

CommandHandler define_mcp(CLI::App& command) {
    auto args = std::make_shared<McpArgs>();
    command.add_option("--id", args->id, "The agent's own id: sender and inbox owner (default: $OWL)")->option_text("ID");
    command.add_option("--session", args->session,
                       "Be this coding-agent session's own agent: BASE for the project's first session, BASE-2, "
                       "BASE-3... for the next (found again by the session's hooks)")
        ->option_text("BASE");
    command.add_flag("--allow-stop", args->allow_stop, "Offer the stop tool, which ends processes");
    command.add_flag("--allow-fix", args->allow_fix, "Let the doctor tool repair");
    command.add_flag("--no-hold", args->no_hold, "Serve the tools without holding the agent's perch (nothing is pushed then)");
    command.add_flag("--channel", args->channel,
                     "Push each arriving message into the session as a Claude Code channel notification");
    command.add_option("--group", args->groups, "Join the group NAME (repeatable): owl send @NAME reaches every member")
        ->option_text("NAME")
        ->allow_extra_args(false);
    command.add_option("--allow-from", args->allow_from,
                       "With --channel, push only this sender's messages (repeatable); the rest wait in the inbox")
        ->option_text("ID")
        ->allow_extra_args(false);
    command.footer(help_notes({"owl mcp --session myproject", "owl mcp --id reviewer --channel --allow-from boss",
                               "owl mcp --id reviewer --allow-stop"},
                              {{"0", "Standard input closed, the server was interrupted, or a \"poison\" file "
                                     "appeared in its perch."},
                               {"2", "A usage error, the agent already live in another process, or standard output "
                                     "that could not be written."},
                               {"killed", "owl stop ID (or --all) does not ask the server to end: it ends its "
                                          "process at once (SIGKILL on POSIX, exit code 1 on Windows), then clears "
                                          "its perch; nothing more is answered. Messages wait in the spool for the "
                                          "next session."}},
                              {{"OWL", "The agent's id when --id is not given."}, HOME_VARIABLE_ROW}));
    return [args](const CommandIo& io) { return mcp_command(*args, io.in, io.out, io.err); };
}

}  // namespace kiv::owl_cli
