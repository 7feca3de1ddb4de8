// The owl command at a terminal: standard input and output on a pseudo-terminal, as when a person
// runs it, standard error on a pipe. POSIX only: a Windows console cannot be given to a child here.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_git.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"

extern char** environ;

namespace kiv {
namespace {

struct TerminalRun {
    int status = -1;
    std::string screen;  // what the terminal shows: the program's output and the echo of the typing
    std::string err;
};

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// How long a run may take: far beyond any command here, and bounded.
constexpr std::chrono::seconds kTerminalRunLimit{60};

// Appends what one read gives; false at the end of the stream.
bool read_some(int fd, std::string& into) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
}

// Where the program's standard error goes: a pipe of its own, or the terminal with its output.
enum class ErrorsTo { Pipe, Terminal };

// Runs owl with `args` at a terminal and types `typed` into it; the environment is inherited.
TerminalRun run_owl_at_terminal(const std::vector<std::string>& args, const std::string& typed,
                                ErrorsTo errors_to = ErrorsTo::Pipe) {
    TerminalRun run;
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return run;
    }
    const std::string terminal = ::ptsname(master.get());
    // Held open here too, so that what the program wrote stays readable after it exits.
    Fd terminal_held(::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    Fd err_read(err_pipe[0]);
    std::optional<Fd> err_write(std::in_place, err_pipe[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, errors_to == ErrorsTo::Terminal ? STDIN_FILENO : err_pipe[1], STDERR_FILENO);
    std::vector<std::string> owned{testing::owl_program().string()};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, owned[0].c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    err_write.reset();
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start owl";
        return run;
    }
    // The terminal keeps what is typed until the program reads it.
    if (!typed.empty() && ::write(master.get(), typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        ADD_FAILURE() << "cannot type";
    }

    const auto deadline = std::chrono::steady_clock::now() + kTerminalRunLimit;
    bool err_open = true;
    for (;;) {
        int status = 0;
        const bool exited = ::waitpid(pid, &status, WNOHANG) == pid;
        // Reads what has come; once the program has exited, everything that is left.
        for (;;) {
            pollfd fds[2] = {{master.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
            if (::poll(fds, err_open ? 2 : 1, exited ? 0 : 50) <= 0) break;
            if ((fds[0].revents & POLLIN) != 0) read_some(master.get(), run.screen);
            if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) err_open = read_some(err_read.get(), run.err);
            if (!exited) break;
        }
        if (exited) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "owl ran longer than " << kTerminalRunLimit.count() << " s at a terminal and was ended";
            return run;
        }
    }
}

class OwlAtATerminal : public testing::HomeTest {
protected:
    testing::ScopedEnv env_{{"OWL", std::nullopt}, {"NO_COLOR", std::nullopt}, {"TERM", "xterm"}};
};

TEST_F(OwlAtATerminal, ReadingATypedMessageFirstSaysHowToEndIt) {
    testing::make_perch(owlery() / "scout", "");
    const std::string hint = "reading the message from standard input; end it with Ctrl-D\n";
    struct Case {
        std::vector<std::string> args;
        std::string typed;  // Ctrl-D (\x04) at the start of a line ends the input
        std::string err;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {{"send", "scout"}, "typed\n\x04", hint, 0},
             {{"send", "scout", "-"}, "dash\n\x04", hint, 0},
             {{"send", "scout", "given"}, "", "", 0},
             {{"ring", "ghost"}, "anyone?\n\x04",
              hint + "no perch named ghost; start it with \"owl listen ghost\", or see \"owl list\"\n", 1},
         }) {
        const TerminalRun run = run_owl_at_terminal(c.args, c.typed);
        EXPECT_EQ(run.err, c.err) << c.args.back();
        EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.screen;
    }
    EXPECT_EQ(spooled(owlery() / "scout"), (std::vector<std::string>{"|typed", "|dash", "|given"}));
}

TEST_F(OwlAtATerminal, DoctorColoursTheTerminalUnlessToldOrDumb) {
    testing::FakeGitOnPath git;
    struct Case {
        std::string term;
        std::optional<std::string> no_color;
        std::vector<std::string> args;
        bool coloured;
    };
    for (const Case& c : std::vector<Case>{
             {"xterm", std::nullopt, {"doctor"}, true},
             {"dumb", std::nullopt, {"doctor"}, false},
             {"xterm", "1", {"doctor"}, false},
             {"xterm", "", {"doctor"}, true},  // set but empty counts as unset
             {"dumb", "1", {"doctor", "--color", "always"}, true},
             {"xterm", std::nullopt, {"doctor", "--color", "never"}, false},
         }) {
        testing::ScopedEnv settings{{"TERM", c.term}, {"NO_COLOR", c.no_color}};
        const TerminalRun run = run_owl_at_terminal(c.args, "");
        EXPECT_EQ(run.status, 1) << run.err;  // the layout check fails on a fresh home
        EXPECT_NE(run.screen.find("[fail]"), std::string::npos) << run.screen;
        EXPECT_EQ(run.screen.find("\x1b[31m[fail]\x1b[0m") != std::string::npos, c.coloured)
            << "TERM=" << c.term << " NO_COLOR=" << c.no_color.value_or("(unset)") << " " << c.args.size() << "\n"
            << run.screen;
    }
}

// A perch name holding control characters (made by some other program) cannot rewrite the terminal:
// every command that shows ids shows them safely.
TEST_F(OwlAtATerminal, IdsWithControlCharactersAreShownSafely) {
    const std::string id = "a\x1b[2Jb";
    testing::make_perch(owlery() / id, testing::info_text(testing::ended_pid()), true);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"doctor"}, {"stop", id}, {"send", id, "hi"}}) {
        const auto run = testing::run_owl(args);
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << args.front() << ": " << run.out;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << args.front() << ": " << run.err;
        EXPECT_NE(run.out.find("a\xEF\xBF\xBD[2Jb"), std::string::npos) << args.front() << ": " << run.out;
    }
}

// A wait is shown on a terminal's standard error, for whom and for how long, and the line is cleared
// when it ends; on a pipe only the lines a script always got.
TEST_F(OwlAtATerminal, AWaitSaysForWhomAndHowLongAndClearsItsLine) {
    const std::string drawn = "\r\x1b[Kwaiting for a message for scout (0 s)";
    const TerminalRun once = run_owl_at_terminal({"listen", "scout", "--once", "--timeout", "2"}, "", ErrorsTo::Terminal);
    EXPECT_EQ(once.status, 1) << once.screen;
    const auto at = once.screen.find(drawn);
    ASSERT_NE(at, std::string::npos) << once.screen;
    EXPECT_TRUE(once.screen.ends_with("\r\x1b[Kno message for scout within the time limit\r\n")) << once.screen;

    testing::make_perch(owlery() / "scout", "");
    const TerminalRun inbox = run_owl_at_terminal({"inbox", "scout", "--wait", "1"}, "", ErrorsTo::Terminal);
    EXPECT_NE(inbox.screen.find(drawn), std::string::npos) << inbox.screen;
    EXPECT_EQ(inbox.screen.find("waiting for a message for scout\r\n"), std::string::npos) << inbox.screen;
    EXPECT_TRUE(inbox.screen.ends_with("\r\x1b[K")) << inbox.screen;

    const TerminalRun piped = run_owl_at_terminal({"inbox", "scout", "--wait", "1"}, "");
    EXPECT_EQ(piped.err, "waiting for a message for scout\n");
}

}  // namespace
}  // namespace kiv
