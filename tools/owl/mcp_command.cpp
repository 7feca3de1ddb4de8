#include "mcp_command.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "kiv/version.h"
#include "mcp/mcp_server.h"
#include "owl_cli.h"
#include "platform/env.h"
#include "platform/interrupt.h"


namespace kiv::owl_cli {
namespace {

// How often the server looks at the subscribed inbox while no message comes.
constexpr std::chrono::milliseconds kPollInterval{250};

// Lines of standard input, read on a thread of their own so that the server can look at the inbox
// while the host is silent. A line longer than MCP_MAX_MESSAGE is not kept: it arrives as absent.
class LineReader {
public:
    explicit LineReader(std::istream& in) : in_(in) {
        thread_ = std::thread([this] { read(); });
    }
    ~LineReader() {
        // Blocked in a read of standard input that may never return: the process ends around it.
        thread_.detach();
    }

    struct Next {
        bool ended = false;                // standard input is closed and every line was taken
        std::optional<std::optional<std::string>> line;  // a line (absent inside: it was too long)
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
        std::deque<std::optional<std::string>> lines;
        bool ended = false;
    };

    void read() {
        auto state = state_;
        std::streambuf* input = in_.rdbuf();
        std::string line;
        bool too_long = false;
        for (;;) {
            const auto c = input->sbumpc();
            if (c == std::char_traits<char>::eof() || c == '\n') {
                const bool ended = c == std::char_traits<char>::eof();
                if (!ended || !line.empty() || too_long) {
                    std::lock_guard lock(state->mutex);
                    state->lines.push_back(too_long ? std::nullopt : std::optional<std::string>(std::move(line)));
                }
                line.clear();
                too_long = false;
                if (ended) {
                    std::lock_guard lock(state->mutex);
                    state->ended = true;
                }
                state->changed.notify_all();
                if (ended) return;
                continue;
            }
            if (too_long) continue;
            line.push_back(static_cast<char>(c));
            if (line.size() > MCP_MAX_MESSAGE) {
                too_long = true;
                line = std::string();  // give the memory back at once
            }
        }
    }

    std::istream& in_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace

int mcp_command(const McpArgs& args, std::istream& in, std::ostream& out, std::ostream& err) {
    InterruptWatch interrupt;  // a closed standard output is then an error to report, not a signal
    LineReader reader(in);
    // A host ends a server that does not exit after closing its input with SIGTERM, which also ends
    // a ring's wait: requests read before the input closed are still answered.
    McpServer server({.id = args.id.value_or(env_var("OWL").value_or("")),
                      .allow_stop = args.allow_stop,
                      .allow_fix = args.allow_fix,
                      .version = std::string(version()),
                      .should_stop = [&] { return interrupt.requested(); }});
    const auto write = [&](const std::vector<std::string>& messages) {
        for (const std::string& message : messages) out << message << '\n';
        out.flush();
        return static_cast<bool>(out);
    };
    while (!interrupt.requested()) {
        const LineReader::Next next = reader.next(kPollInterval);
        if (next.ended) break;
        if (next.line && !write(*next.line ? server.handle(**next.line) : std::vector<std::string>{server.too_long()})) {
            err << "owl: cannot write to standard output\n";
            return EXIT_ERROR;
        }
        if (!write(server.poll())) {
            err << "owl: cannot write to standard output\n";
            return EXIT_ERROR;
        }
    }
    interrupt.released();
    return EXIT_DONE;
}

}  // namespace kiv::owl_cli
