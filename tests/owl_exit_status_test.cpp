// Every command's outcomes seen from outside, one row each: the exit status, the stream that carries
// the line (a command's data on standard output, every remark, refusal and hint on standard error,
// nothing on the other), and the command's help naming the outcome under that very status.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "store/spool.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"
#include "support/scoped_env.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// What the owlery holds before the command runs.
enum class OwleryBefore {
    // The owlery directory exists but has no perch in it.
    Empty,
    ScoutOffline,  // scout's perch, its process ended
    ScoutLive,     // scout's perch with its ready marker, its process running, no address
    ScoutWaiting,  // scout offline, one message waiting in its spool
};

// The stream that must hold the row's line; the test expects the other one to be empty.
enum class Carrier { Out, Err };

// One row serves two tests: one runs args and checks the status, the stream and the line, the
// other looks for help_phrase in the command's help under the same status. The first of args must
// therefore be the command's name, since the help is asked for by it.
struct ExitCase {
    const char* name;
    OwleryBefore before;
    std::vector<std::string> args;  // "{home}" stands for the test's home directory
    // The value of OWL for this run; absent leaves the variable unset.
    std::optional<std::string> owl_variable;
    int status;
    Carrier carrier;
    // Any part of the output will do, so a row can stop before text that varies, such as a path.
    std::string line;         // found in the carrying stream
    std::string help_phrase;  // found in the command's help, under the exit status
};

// The table is built anew on each call, once for the parameterized test and once for the help
// test, so a row added here is checked by both.
std::vector<ExitCase> exit_cases() {
    const auto O = Carrier::Out;
    const auto E = Carrier::Err;
    const auto empty = OwleryBefore::Empty;
    const auto offline = OwleryBefore::ScoutOffline;
    const auto live = OwleryBefore::ScoutLive;
    const auto waiting = OwleryBefore::ScoutWaiting;
    // The refusal shared by the rows with an invalid id. 'a b' is invalid because of its space;
    // the text breaks off early because it is only searched for, not compared whole.
    const std::string invalid = "owl: invalid id 'a b': an agent id is letters, digits";
    // Similar outcomes differ in status by what the command promises: a queued send is 0, but a
    // queued ring is 1 because no answer came; an inbox with nothing waiting is 0, but 1 once
    // --wait has run out. Remarks such as "no agents" go to standard error even with status 0. The
    // {} after the arguments leaves OWL unset.
    std::vector<ExitCase> cases = {
        {"SendQueued", offline, {"send", "scout", "hi"}, {}, 0, O, "queued for scout (waiting in its spool)\n",
         "queued for one that is not"},
        {"SendSentIntoTheSpool", live, {"send", "scout", "hi"}, {}, 0, O, "sent to scout (into its spool)\n",
         "Sent to an agent that is live"},
        {"SendNoPerch", empty, {"send", "ghost", "hi"}, {}, 1, E, "no perch named ghost; start it with", "No perch named TARGET"},
        {"SendEmpty", offline, {"send", "scout", "  "}, {}, 1, E, "message is empty\n", "the message is empty"},
        {"SendNoPerchJson", empty, {"send", "ghost", "hi", "--json"}, {}, 1, O,
         "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n", "with --json the record is on standard output"},
        {"SendNoMember", offline, {"send", "@nobody", "hi"}, {}, 1, E, "no agents in group nobody\n", "no member"},
        {"SendInvalidId", empty, {"send", "a b", "hi"}, {}, 2, E, invalid, "an invalid id"},
        {"SendUnquotedMessage", offline, {"send", "scout", "hi", "extra", "words", "--from", "boss"}, {}, 2, E,
         "owl: the following arguments were not expected: extra words; put the message in quotes: "
         "owl send scout \"hi extra words\" --from boss\n",
         "put it in quotes"},
        {"RingNoPerch", empty, {"ring", "ghost", "hi"}, {}, 1, E, "no perch named ghost", "no perch named TARGET"},
        {"RingQueued", offline, {"ring", "scout", "hi"}, {}, 1, E,
         "queued for scout (no answer: the question waits in its spool)\n", "Queued for an agent that is not running"},
        {"RingInvalidId", empty, {"ring", "a b", "hi"}, {}, 2, E, invalid, "an invalid id"},
        {"InboxShown", waiting, {"inbox", "scout"}, {}, 0, O, " x: waiting\n", "Shown and taken"},
        {"InboxNoneWaiting", offline, {"inbox", "scout"}, {}, 0, E, "no messages for scout\n", "none waiting"},
        {"InboxNoPerch", empty, {"inbox", "ghost"}, {}, 1, E, "no perch named ghost\n", "No perch named ID"},
        {"InboxWaitedInVain", offline, {"inbox", "scout", "--wait", "0.2"}, {}, 1, E, "waiting for a message for scout\n",
         "no message came in time"},
        {"InboxInvalidId", empty, {"inbox", "a b"}, {}, 2, E, invalid, "an invalid id"},
        {"InboxInvalidOwl", empty, {"inbox"}, "a b", 2, E, invalid, "an invalid id"},
        {"LogNoneMatch", offline, {"log", "scout"}, {}, 0, E, "no messages\n", "no messages"},
        {"LogNoPerch", empty, {"log", "ghost"}, {}, 1, E, "no perch named ghost\n", "No perch named ID"},
        {"LogInvalidId", empty, {"log", "a b"}, {}, 2, E, invalid, "an invalid id"},
        {"LogInvalidTime", empty, {"log", "--since", "soon"}, {}, 2, E, "owl: ", "an invalid id or TIME"},
        {"StopOne", offline, {"stop", "scout"}, {}, 0, O, "stopped scout\n", "Stopped the agent"},
        {"StopAll", offline, {"stop", "--all"}, {}, 0, O, "no agent was running\ncleared 1 perch\n", "or every agent"},
        {"StopNothing", empty, {"stop", "--all"}, {}, 0, E, "nothing to stop\n", "nothing to stop"},
        {"StopNoPerch", empty, {"stop", "ghost"}, {}, 1, E, "no perch named ghost", "No perch named ID"},
        {"StopInvalidId", empty, {"stop", "a b"}, {}, 2, E, invalid, "an invalid id"},
        {"StopNeitherIdNorAll", empty, {"stop"}, {}, 2, E, "owl: stop requires an ID or --all\n", "neither ID nor --all"},
        {"ForgetDone", offline, {"forget", "scout"}, {}, 0, O, "forgot scout: removed its perch\n", "Forgotten"},
        {"ForgetRunning", live, {"forget", "scout"}, {}, 1, E, "owl: scout is running", "its agent is running"},
        {"ForgetNoPerch", empty, {"forget", "ghost"}, {}, 1, E, "no perch named ghost (see owl list)\n", "No perch named ID"},
        {"ForgetInvalidId", empty, {"forget", "a b"}, {}, 2, E, invalid, "A usage error"},
        {"WhoamiShown", offline, {"whoami"}, "scout", 0, O, "scout (not live)\n", "Shown"},
        {"WhoamiNoPerch", empty, {"whoami"}, "ghost", 1, E, "ghost (not live: no perch named ghost", "no perch named $OWL"},
        {"WhoamiNoOwl", empty, {"whoami"}, {}, 2, E, "owl: OWL is not set", "OWL is not set"},
        {"WhoamiInvalidOwl", empty, {"whoami"}, "a b", 2, E, invalid, "not a valid id"},
        {"ListShown", offline, {"list"}, {}, 0, O, "ID     STATE", "Listed"},
        {"ListNoAgents", empty, {"list"}, {}, 0, E, "no agents\n", "no agents"},
        {"ListenInvalidId", empty, {"listen", "a b"}, {}, 2, E, invalid, "A usage error"},
        {"ListenProgramIsADirectory", empty, {"listen", "scout", "--exec", "{home}"}, {}, 2, E, ": it is a directory\n",
         "A usage error"},
        {"McpInvalidId", empty, {"mcp", "--id", "a b"}, {}, 2, E, invalid, "A usage error"},
    };
#ifndef _WIN32
    // Windows runs a file by its name, whatever its permissions.
    cases.push_back({"ListenProgramNotExecutable", empty, {"listen", "scout", "--exec", "{home}/tool.sh"}, {}, 2, E,
                     "tool.sh: it is not executable\n", "A usage error"});
#endif
    return cases;
}

// The exit statuses of a help text, each with its text, its wrapped lines joined again.
std::map<std::string, std::string> help_exit_rows(const std::string& help) {
    std::map<std::string, std::string> rows;
    // The line feeds on both sides make sure that the heading fills a line of its own. Without the
    // heading the map stays empty, and the caller then fails on the missing status.
    const std::size_t start = help.find("\nExit status:\n");
    if (start == std::string::npos) return rows;
    // 14 is the length of the searched text: 12 characters of heading and a line feed on either
    // side. Reading stops at the first blank line, where the section ends.
    std::istringstream lines(help.substr(start + 14));
    std::string term;
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        // The indent tells the lines apart: two spaces begin a new status, and any other indent
        // continues the text of the last one.
        const std::size_t text = line.find_first_not_of(' ');
        if (text == 2) {  // a term, then its text
            // For "  0  Sent" the next space is at 3, so the term is the 3 - 2 = 1 character "0",
            // and its text starts at 5. If no space follows, the count becomes huge and substr
            // stops at the end of the line.
            term = line.substr(2, line.find(' ', 2) - 2);
            const std::size_t first = line.find_first_not_of(' ', 2 + term.size());
            rows[term] = first == std::string::npos ? "" : line.substr(first);
        } else if (text != std::string::npos && !term.empty()) {
            // Wrapped lines are joined with one space, so a phrase that the help breaks over two
            // lines is still found. A continuation before the first status belongs to nothing and
            // is dropped.
            rows[term] += (rows[term].empty() ? "" : " ") + line.substr(text);
        }
    }
    return rows;
}

class OwlExitStatus : public testing::HomeTest, public ::testing::WithParamInterface<ExitCase> {
protected:
    testing::ScopedEnv no_owl_{{"OWL", std::nullopt}};

    // Runs before the command. tool.sh is written for every row, although only the row about a
    // program that is not executable names it.
    void prepare(OwleryBefore before) {
        fs::create_directories(owlery());
        testing::write_file(home() / "tool.sh", "#!/bin/sh\necho hi\n");  // no execute permission
        if (before == OwleryBefore::Empty) return;
        const bool live = before == OwleryBefore::ScoutLive;
        // The process and the marker go together: a live scout has a running process and a ready
        // marker, an offline one an ended process and no marker.
        testing::make_perch(owlery() / "scout",
                            testing::info_text(live ? testing::running_pid() : testing::ended_pid()), live);
        if (before == OwleryBefore::ScoutWaiting) {
            // A failed ASSERT leaves only this function; the test is marked as failed but goes on
            // to run the command.
            ASSERT_TRUE(insert_message(owlery() / "scout", "x", "waiting"));
        }
    }

    // The table is built without a fixture, before any home exists, so the rows carry "{home}" and
    // the real path is put in here, on a copy.
    std::vector<std::string> arguments(const ExitCase& c) const {
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (const std::size_t at = arg.find("{home}"); at != std::string::npos) {
                // 6 is the length of "{home}". What follows it stays, so "{home}/tool.sh" becomes
                // the home's path with "/tool.sh" after it.
                arg.replace(at, 6, path_to_utf8(home()).value());
            }
        }
        return args;
    }
};

TEST_P(OwlExitStatus, StatusStreamAndNothingElse) {
    const ExitCase& c = GetParam();
    prepare(c.before);
    // Lays the row's value over the cleared variable of the fixture, for the time of this run.
    testing::ScopedEnv owl{{"OWL", c.owl_variable}};
    const testing::OwlRun run = testing::run_owl(arguments(c));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Both streams are chosen by the one field, so a row cannot expect its line on one and leave
    // the other unchecked.
    const std::string& carrying = c.carrier == Carrier::Out ? run.out : run.err;
    const std::string& other = c.carrier == Carrier::Out ? run.err : run.out;
    EXPECT_NE(carrying.find(c.line), std::string::npos) << "expected: " << c.line << "\ngot: " << carrying;
    // The line alone: a failure prints nothing on standard output, a remark nothing beside it.
    EXPECT_EQ(other, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, OwlExitStatus, ::testing::ValuesIn(exit_cases()), testing::CaseName());

// A plain fixture without a parameter: its one test goes through all the rows itself, so that rows
// of the same command can share one help run.
class OwlHelpExitStatus : public testing::HomeTest {};

// What a command's help says of each exit status is what it does: every outcome above is named
// under its status.
TEST_F(OwlHelpExitStatus, NamesEachOutcomeUnderItsStatus) {
    // From command to exit status to the text under it. Each command's help is run and split once,
    // at its first row.
    std::map<std::string, std::map<std::string, std::string>> helps;
    for (const ExitCase& c : exit_cases()) {
        const std::string& command = c.args.front();
        if (!helps.contains(command)) {
            const testing::OwlRun help = testing::run_owl({"help", command});
            // Stops the whole test, since without the help there is nothing to check the following
            // rows against.
            ASSERT_EQ(help.status, 0) << command << ": " << help.err;
            helps[command] = help_exit_rows(help.out);
        }
        const auto& rows = helps[command];
        // The keys are the words printed in the help, so the numeric status is turned into text to
        // find its row.
        const auto row = rows.find(std::to_string(c.status));
        // Has to be an ASSERT: the next check reads through row, which must not be the end of the
        // map.
        ASSERT_NE(row, rows.end()) << c.name << ": owl help " << command << " has no exit status " << c.status;
        EXPECT_NE(row->second.find(c.help_phrase), std::string::npos)
            << c.name << ": owl help " << command << ", exit status " << c.status << ": " << row->second;
    }
}

}  // namespace
}  // namespace kiv
