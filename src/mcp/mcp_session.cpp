#include "mcp/mcp_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/session.h"
#include "store/spool.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// How often the session looks at whether it should end, and (without a hold) at the inbox's files.
constexpr std::chrono::milliseconds kLookInterval{250};

// An ending session closes its door at once: a sender that looked its address up just before finds
// it closed and queues the message, which waits in the inbox for the next session.
constexpr std::chrono::milliseconds kWithdrawGrace{100};

// Lines of the input, read on a thread of their own so that the server can look at the inbox
// while the host is silent. Of a line longer than MCP_MAX_MESSAGE only the start is kept.
class LineReader {
public:
    // The thread is given what it reads with and into, never this object, which may be gone
    // before the thread has even started.
    // `input_ended` is called on the thread once the input has ended.
    LineReader(std::istream& in, std::function<void()> input_ended) {
        thread_ = std::thread([state = state_, input = in.rdbuf(), ended = std::move(input_ended)] {
            read(state, input);
            if (ended) ended();
        });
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
                if (ended) return;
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

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// Without a hold, nothing tells the server of a message that a sender queued: it looks at the
// spool's files (their sizes and times, never opening the database) and at the marker senders
// write.
class InboxFiles {
public:
    explicit InboxFiles(fs::path perch) : perch_(std::move(perch)), seen_(spool_stamp(perch_)) {}

    bool changed() {
        SpoolStamp now = spool_stamp(perch_);
        const bool differs = now != seen_;
        seen_ = now;
        return differs;
    }

private:
    fs::path perch_;
    SpoolStamp seen_;
};

Result<PerchHold> hold_perch(const Home& home, const McpPerch& perch) {
    if (!perch.session_base) return PerchHold::hold(home, perch.hold);
    const auto host = current_session_host();
    if (!host) {
        return fail(ErrorCode::System,
                    "cannot tell the coding agent's process this server runs under, which names its session");
    }
    return hold_session_perch(home, *perch.session_base, *host, perch.hold);
}

}  // namespace

McpSessionEnd run_mcp_session(const McpSessionOptions& options, std::istream& in) {
    std::atomic<bool> ending{false};
    std::atomic<bool> output_failed{false};
    const auto should_stop = [&] {
        return ending.load() || output_failed.load() || (options.should_stop && options.should_stop());
    };
    std::mutex writes;  // answers, notifications and pushes come from several threads
    bool torn = false;  // a write gave up halfway: nothing more may follow on that line
    const McpWrite write = [&](std::string_view message) {
        std::string line;
        line.reserve(message.size() + 1);
        line.append(message).push_back('\n');
        std::lock_guard lock(writes);
        if (output_failed || torn) return false;
        const OutputResult result = options.write_line(line, should_stop);
        if (result == OutputResult::Failed) output_failed = true;
        if (result == OutputResult::GaveUp) torn = true;
        return result == OutputResult::Written;
    };
    McpOptions server_options = options.server;
    server_options.should_stop = should_stop;
    McpServer server(std::move(server_options), write);

    std::atomic<bool> told_to_stop{false};
    std::thread listener;
    if (options.hold) {
        ListenOptions listen_options = options.listen;
        listen_options.keep_for_inbox = [&](std::string_view from) { return !server.pushes(from); };
        listen_options.arrived = [&] { server.inbox_changed(); };
        listen_options.withdraw_grace = kWithdrawGrace;
        listener = std::thread([&, listen_options] {
            const MessageSink sink = [&](const ReceivedMessage& message) { return server.push(message); };
            try {
                const auto end = run_listener(*options.hold, sink, should_stop, listen_options);
                if (!end) {
                    options.report(end.error().message);
                } else if (*end == ListenEnd::Poisoned) {
                    told_to_stop = true;
                }
            } catch (const std::exception& failure) {  // the system refused a thread, or memory
                options.report(std::string("the agent's listener ended: ") + failure.what());
            }
            ending = true;  // the session ends with its agent
        });
    }

    // Every way out of the loop, an exception included, ends the calls, the listener and the hold.
    McpSessionEnd end;
    try {
        LineReader reader(in, options.input_ended);
        std::optional<InboxFiles> inbox_files;
        const std::string& id = options.server.id;
        if (!options.hold && !id.empty() && is_single_path_component(id)) {
            try {
                inbox_files.emplace(options.server.home ? options.server.home->perch(id) : perch_dir(id));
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
        end.failed = failure.what();
    }
    ending = true;
    server.finish();  // calls still waiting end unanswered: the host has gone, or told us to end
    if (listener.joinable()) listener.join();
    end.output_failed = output_failed;
    end.told_to_stop = told_to_stop;
    end.id = options.server.id;
    return end;
}

Result<McpSessionEnd> run_mcp_agent(McpSessionOptions options, const std::optional<McpPerch>& perch, std::istream& in) {
    std::optional<PerchHold> hold;
    if (perch) {
        auto held = hold_perch(tool_home(options.server), *perch);
        if (!held) return std::unexpected(std::move(held.error()));
        hold.emplace(std::move(*held));
        options.server.id = hold->id();
        options.server.holds_perch = true;
        options.hold = &*hold;
    }
    McpSessionEnd end = run_mcp_session(options, in);
    if (hold) hold->release();
    return end;
}

}  // namespace kiv
