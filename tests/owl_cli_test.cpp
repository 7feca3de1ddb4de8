// The owl command, run as a separate process against a home of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/outcomes.h"
#include "platform/path_text.h"
#include "store/spool.h"
#include "support/child_process.h"
#include "support/fake_git.h"
#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/owl_run.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::info_text;
using testing::make_perch;

using testing::OwlRun;

// Each test lays out perches on disk, runs the command through owl(), and compares its exit status
// and both output streams. Many expectations are whole strings, so a change to the command's
// wording or spacing must be made here too. Where a command changes something, the test also looks
// at the spool, the marker or the perch directory it leaves behind.
class OwlCommand : public testing::HomeTest {
protected:
    // Unset for the whole test, because the expected text depends on them: with OWL set to me, the
    // stored "|hello there" would become "me|hello there", and doctor's warning expects both OWL
    // and LIVE to be missing. A test that needs a value sets it in a ScopedEnv of its own.
    testing::ScopedEnv env_{{"OWL", std::nullopt}, {"LIVE", std::nullopt}, {"NO_COLOR", std::nullopt}};

    // The default input is an empty string, not an absent value, so a test that says nothing about
    // standard input still gives the command one that has no content.
    OwlRun owl(const std::vector<std::string>& args, const std::optional<std::string>& input = std::string()) {
        return testing::run_owl(args, input);
    }
};

TEST_F(OwlCommand, SendReportsEachOutcomeInWordsAndStatus) {
    // The info text names a process that has ended, so the perch exists but nobody listens at it:
    // the message is kept and reported as queued, with status 0.
    make_perch(owlery() / "scout", info_text(testing::ended_pid()));
    const OwlRun queued = owl({"send", "scout", "hello there"});
    EXPECT_EQ(queued.status, 0);
    EXPECT_EQ(queued.out, "queued for scout (waiting in its spool)\n");
    // spooled() gives each message as "sender|body". Nothing stands before the bar here because
    // there is neither a --from nor an OWL.
    EXPECT_EQ(spooled(owlery() / "scout"), std::vector<std::string>{"|hello there"});

    // Live (a ready marker, no info file to doubt it), with no address to reach it at: sent into the
    // spool it reads.
    make_perch(owlery() / "awake", "", true);
    const OwlRun awake = owl({"send", "awake", "hi"});
    EXPECT_EQ(awake.status, 0);
    EXPECT_EQ(awake.out, "sent to awake (into its spool)\n");
    EXPECT_EQ(spooled(owlery() / "awake"), std::vector<std::string>{"|hi"});

    const OwlRun missing = owl({"send", "ghost", "hi"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "no perch named ghost; start it with \"owl listen ghost\", or see \"owl list\"\n");
    // scuot is scout with two letters swapped, and scout's perch exists by now, so the hint names
    // it. ghost resembles neither scout nor awake and gets the general advice instead.
    const OwlRun misspelt = owl({"send", "scuot", "hi"});
    EXPECT_EQ(misspelt.status, 1);
    EXPECT_EQ(misspelt.err, "no perch named scuot; did you mean scout?\n");

    // A body of blanks and tabs counts as empty. scout's perch exists, so the refusal can only
    // come from the body, and it has status 1, not the 2 of a usage error.
    const OwlRun empty = owl({"send", "scout", "  \t "});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "message is empty\n");
}

TEST_F(OwlCommand, SendJsonIsTheOutcomeAndOneLineFeed) {
    // With no info and no ready marker there is no sign of a listener, which makes the outcome
    // "queued".
    make_perch(owlery() / "scout", "");
    const OwlRun run = owl({"send", "scout", "hi", "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"target\":\"scout\",\"status\":\"queued\",\"queued\":true}\n");
    // With --json even a refusal is a record on standard output, where the same refusal in words
    // goes to standard error.
    EXPECT_EQ(owl({"send", "ghost", "hi", "--json"}).out,
              "{\"target\":\"ghost\",\"status\":\"no_perch\",\"queued\":false}\n");
}

TEST_F(OwlCommand, SendReadsAMultiLineBodyFromStandardInput) {
    make_perch(owlery() / "scout", "");
    // With no body argument the body is read from standard input.
    const OwlRun piped = owl({"send", "scout"}, std::string("line one\nline two\n"));
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "") << "no hint on how to end typing when nobody types";
    // A lone "-" asks for standard input outright. The bytes are an accented word in UTF-8, which
    // must come through unchanged.
    EXPECT_EQ(owl({"send", "scout", "-"}, std::string("\xC3\xA9t\xC3\xA9\n")).status, 0);
    // The line feed that ends the input is dropped and the one inside is kept: "line one\nline
    // two\n" is stored as "line one\nline two". The messages are expected in the order they were
    // sent.
    EXPECT_EQ(spooled(owlery() / "scout"),
              (std::vector<std::string>{"|line one\nline two", "|\xC3\xA9t\xC3\xA9"}));
}

TEST_F(OwlCommand, SenderComesFromTheOptionOrFromOwl) {
    make_perch(owlery() / "scout", "");
    owl({"send", "scout", "one", "--from", "boss"});
    {
        // The inner block limits OWL to the second send, so the first one can have its sender from
        // --from alone.
        testing::ScopedEnv owl_env{{"OWL", "me"}};
        owl({"send", "scout", "two"});
    }
    EXPECT_EQ(spooled(owlery() / "scout"), (std::vector<std::string>{"boss|one", "me|two"}));
}

TEST_F(OwlCommand, NonAsciiIdsAndBodiesArriveIntact) {
    // The id is also a directory name, so the test goes through path_from_utf8: on Windows a path
    // made from a plain narrow string would be read in the system's code page, not as UTF-8.
    make_perch(owlery() / path_from_utf8("h\xC3\xA9ron"), "");
    const OwlRun run = owl({"send", "h\xC3\xA9ron", "\xE2\x86\x92 caf\xC3\xA9"});
    EXPECT_EQ(run.out, "queued for h\xC3\xA9ron (waiting in its spool)\n");
    EXPECT_EQ(spooled(owlery() / path_from_utf8("h\xC3\xA9ron")),
              std::vector<std::string>{"|\xE2\x86\x92 caf\xC3\xA9"});
}

TEST_F(OwlCommand, SendThatCannotStoreTheMessageIsAnError) {
    fs::create_directories(owlery());
    // A plain file in the perch's place leaves no directory to hold a spool. That is a failure to
    // store, with status 2, and not the "no perch" outcome with status 1.
    testing::write_file(owlery() / "scout", "a file where the perch should be");
    const OwlRun run = owl({"send", "scout", "hi", "--json"});
    EXPECT_EQ(run.status, 2);
    // Even with --json an error leaves standard output empty, so a reader never gets half a
    // record.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("owl: ")) << run.err;
    // The first line feed must also be the last character. Empty text would pass this check, since
    // npos equals 0 - 1 in size_t, so the starts_with check above is needed as well.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

TEST_F(OwlCommand, ListPrintsAnAlignedTableOrJson) {
    // scout has a running process, the state "live" and a ready marker; b has an ended process and
    // no marker. The pair fills both values of the yes/no columns.
    make_perch(owlery() / "scout", info_text(testing::running_pid(), "live"), true);
    make_perch(owlery() / "b", info_text(testing::ended_pid()));
    ASSERT_TRUE(insert_message(owlery() / "b", "x", "waiting"));
    const OwlRun table = owl({"list"});
    EXPECT_EQ(table.status, 0);
    // Each column but the last is as wide as its widest cell plus two spaces: scout has 5 letters,
    // so STATE starts after 7 columns, and listener has 8, so ONLINE starts 10 further on. The
    // online perch comes first although b sorts before scout.
    EXPECT_EQ(table.out,
              "ID     STATE     ONLINE  LIVE  PENDING\n"
              "scout  live      yes     yes   0\n"
              "b      listener  no      no    1\n");
    // The option leaves b out but keeps the "offline" key with an empty array, so the record has
    // the same shape with or without it.
    EXPECT_EQ(owl({"list", "--online-only", "--json"}).out,
              "{\"online\":[{\"id\":\"scout\",\"pending\":0,\"state\":\"live\",\"online\":true,\"is_live\":true}],"
              "\"offline\":[]}\n");
}

// A spool that cannot be read is no empty one: list says so, in both forms.
TEST_F(OwlCommand, ListNamesASpoolItCannotRead) {
    make_perch(owlery() / "scout", info_text(testing::ended_pid()));
    // The file needs content that is no SQLite header: SQLite takes a file of zero bytes for a
    // new, empty database, and the error would not appear.
    testing::write_file(owlery() / "scout" / "spool.db", std::string(4096, 'x'));
    const OwlRun table = owl({"list"});
    // One unreadable spool does not make list fail. The row stays with "?" for its count, and the
    // reason follows the table on standard output.
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out,
              "ID     STATE     ONLINE  LIVE  PENDING\n"
              "scout  listener  no      no    ?\n"
              "scout: cannot read its spool: file is not a database\n");
    // In JSON "pending" remains a number, so 0 is ambiguous here; the "spool_error" key, which a
    // readable spool's record does not have, tells the two apart.
    EXPECT_EQ(owl({"list", "--json"}).out,
              "{\"online\":[],\"offline\":[{\"id\":\"scout\",\"pending\":0,\"state\":\"listener\",\"online\":false,"
              "\"is_live\":false,\"spool_error\":\"file is not a database\"}]}\n");
    // list can go on without the spool, but listen needs it to hold the perch, so the same damage
    // is an error with status 2.
    const OwlRun listen = owl({"listen", "scout"});
    EXPECT_EQ(listen.status, 2);
    EXPECT_TRUE(listen.err.starts_with("owl: cannot hold scout: its spool cannot be used: file is not a database"))
        << listen.err;
}

// A time no clock gives (written by some other program) is shown as its number, not a wrapped date.
TEST_F(OwlCommand, InboxShowsATimeOutOfRangeAsItsNumber) {
    make_perch(owlery() / "scout", info_text(testing::ended_pid()));
    ASSERT_TRUE(insert_message(owlery() / "scout", "x", "far ahead"));
    // The message is inserted first so that there is a row to change; with a single row the UPDATE
    // needs no WHERE. The value is the largest signed 64-bit integer, so adding even one second to
    // it would overflow.
    testing::SqliteProbe(owlery() / "scout" / "spool.db").exec("UPDATE messages SET created_at = 9223372036854775807");
    EXPECT_EQ(owl({"inbox", "scout"}).out, "9223372036854775807 s after 1970 x: far ahead\n");
}

TEST_F(OwlCommand, ListOfAnEmptyOwlery) {
    const OwlRun table = owl({"list"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out, "");
    // The remark goes to standard error, so a script that reads the table gets no line that looks
    // like an agent.
    EXPECT_EQ(table.err, "no agents\n");
    EXPECT_EQ(owl({"list", "--json"}).out, "{\"online\":[],\"offline\":[]}\n");
}

TEST_F(OwlCommand, StopPrintsTheStoppedIdsAndRefusesNothingToStop) {
    // A ready marker left behind by an ended process: there is nothing to end, but stop still has
    // to remove the marker.
    make_perch(owlery() / "scout", info_text(testing::ended_pid()), true);
    const OwlRun stopped = owl({"stop", "scout"});
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, "stopped scout\n");
    EXPECT_FALSE(fs::exists(owlery() / "scout" / "ready"));
    // Stopping removed the marker and not the perch, so a second stop still finds scout and
    // succeeds.
    EXPECT_EQ(owl({"stop", "scout", "--json"}).out, "{\"stopped\":[\"scout\"],\"mode\":\"single\"}\n");

    const OwlRun nothing = owl({"stop"});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "owl: stop requires an ID or --all\n");

    // As a directory name ".." would lead out of the owlery, so it is refused as an id before it
    // can serve as a path.
    const OwlRun invalid = owl({"stop", ".."});
    EXPECT_EQ(invalid.status, 2);
    EXPECT_TRUE(invalid.err.starts_with("owl: invalid id '..': ")) << invalid.err;
}

TEST_F(OwlCommand, StopOfAnIdWithoutAPerchSaysSoAndKeepsItsJson) {
    const OwlRun words = owl({"stop", "ghost"});
    EXPECT_EQ(words.status, 1);
    EXPECT_EQ(words.out, "");
    EXPECT_EQ(words.err, "no perch named ghost; start it with \"owl listen ghost\", or see \"owl list\"\n");
    const OwlRun json = owl({"stop", "ghost", "--json"});
    EXPECT_EQ(json.status, 1);
    // The record has the same form as that of a successful stop, so only the exit status tells a
    // caller that ghost had no perch.
    EXPECT_EQ(json.out, "{\"stopped\":[\"ghost\"],\"mode\":\"single\"}\n");
}

TEST_F(OwlCommand, StopAll) {
    make_perch(owlery() / "a", info_text(testing::ended_pid()));
    // "mode" tells how the perches were chosen, not how many there were: it is "all" even for a
    // single perch.
    EXPECT_EQ(owl({"stop", "--all", "--json"}).out, "{\"stopped\":[\"a\"],\"mode\":\"all\"}\n");
}

// The JSON lists every perch stopped; the line for a person tells the agents that were running from
// the perches that were only cleared.
TEST_F(OwlCommand, StopAllSaysHowManyWereRunningAndHowManyPerchesItCleared) {
    // Real processes of the test's own, because this test expects stop to end them.
    testing::ChildProcess first(testing::sleeper_program(), {"600"});
    testing::ChildProcess second(testing::sleeper_program(), {"600"});
    make_perch(owlery() / "busy", testing::sleeper_info_text(first.pid()), true);
    make_perch(owlery() / "active", testing::sleeper_info_text(second.pid()), true);
    for (const char* id : {"idle", "away", "gone"}) make_perch(owlery() / id, info_text(testing::ended_pid()));
    const OwlRun run = owl({"stop", "--all"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The running agents are named in sorted order, although busy was created first. The second
    // count takes in every perch, so the 2 running and the 3 ended make 5.
    EXPECT_EQ(run.out, "stopped 2 running agents: active, busy\ncleared 5 perches\n");
    // The printed line alone would not prove that the signal reached anyone, so the test also
    // waits for both processes to end.
    EXPECT_TRUE(testing::process_ends(first.pid()));
    EXPECT_TRUE(testing::process_ends(second.pid()));
}

TEST_F(OwlCommand, DoctorLinesCountsAndExitStatus) {
    testing::FakeGitOnPath git;
    const OwlRun first = owl({"doctor"});
    EXPECT_EQ(first.status, 1);  // the layout check fails on a fresh home
    EXPECT_TRUE(first.out.starts_with("[fail] kiv layout: missing: owlery, psyches/tracked, pulses, status, logs_latest\n"
                                      "       create what is missing: owl init\n"))
        << first.out;
    EXPECT_NE(first.out.find("[warn] env vars: missing: $OWL, $LIVE"), std::string::npos) << first.out;
    // A warning is counted apart from a failure, and the three counts add up to the number of
    // checks: 8 + 1 + 1 = 10.
    EXPECT_TRUE(first.out.ends_with("\n8 passed, 1 warning, 1 failed\nwhat each line means and what to do: owl help doctor\n"))
        << first.out;

    // owl init is the answer the layout line names.
    const OwlRun init = owl({"init"});
    EXPECT_EQ(init.status, 0);
    // doctor listed five missing directories and init names two: owlery, psyches/tracked and
    // status are there by the time init runs, and it reports only what it created itself.
    EXPECT_EQ(init.out, "laid out the home " + path_display(home()) +
                            ": created pulses, logs_latest\n");
    // Running init again is no error; it finds the layout complete and says so.
    EXPECT_EQ(owl({"init"}).out, "the home " + path_display(home()) + " is laid out already\n");
    const OwlRun after_init = owl({"doctor"});
    EXPECT_TRUE(after_init.out.starts_with("[pass] kiv layout")) << after_init.out;

    // Set only now, because the first run above expects the warning about the missing variables.
    testing::ScopedEnv agent{{"OWL", "me"}, {"LIVE", "1"}};
    make_perch(owlery() / "scout", info_text(testing::ended_pid()));
    // The same id at two depths, directly in the owlery and below x/nested. doctor takes the flat
    // one for a leftover of the nested one.
    make_perch(owlery() / "x" / "nested" / "scout", info_text(testing::ended_pid()));
    // This run must come before the one with --fix, since it looks for the dead perch that --fix
    // cleans up. Status 0 shows that such a perch is no failure.
    const OwlRun json = owl({"doctor", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_TRUE(json.out.starts_with("{\"checks\":[{\"name\":\"kiv layout\",\"status\":\"pass\"")) << json.out;
    EXPECT_NE(json.out.find("(pid dead \xE2\x80\x94 pass --fix to auto-clean)"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.back(), '\n');

    const OwlRun fixed = owl({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("[warn] perch:scout: stale-leftover: flat duplicate of nested perch (hint: rm -rf) (auto-cleaned)"),
              std::string::npos)
        << fixed.out;
    EXPECT_FALSE(fs::exists(owlery() / "scout"));
}

TEST_F(OwlCommand, UsageErrorsAreOneLineWithStatusTwo) {
    // The limit -1 is given both as a word of its own, which could be mistaken for an option, and
    // joined with "=". Both spellings must be refused like the limit 0.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"fly"}, {"send"}, {"list", "--bogus"}, {"doctor", "extra"}, {"doctor", "--color", "sometimes"},
             {"inbox", "scout", "--limit", "0"}, {"inbox", "scout", "--limit", "-1"}, {"inbox", "scout", "--limit=-1"}}) {
        const OwlRun run = owl(args);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("owl: ")) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
}

// A message given without quotes comes as several words: refused, the extra words named in the order
// given, with the command line that sends the message whole.
TEST_F(OwlCommand, UnquotedMessageIsRefusedWithItsWordsInOrderAndTheLineThatQuotesIt) {
    make_perch(owlery() / "scout", "");
    struct ExtraCase {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string refusal = "owl: the following arguments were not expected: ";
    // Words are extra once the target and one body word are taken, but the suggested line quotes
    // the whole message. With --all, "hi" and "there" still fill those two places, so only "all"
    // is extra while the quotes hold all three words. Quotes inside the message get a backslash.
    // stop takes no message, so its row points to the help instead.
    for (const ExtraCase& c : std::vector<ExtraCase>{
             {{"send", "scout", "hi", "extra", "words"},
              refusal + "extra words; put the message in quotes: owl send scout \"hi extra words\"\n"},
             {{"send", "--from", "boss", "scout", "say", "\"hi\"", "now"},
              refusal + "\"hi\" now; put the message in quotes: owl send --from boss scout \"say \\\"hi\\\" now\"\n"},
             {{"send", "--all", "hi", "there", "all"},
              refusal + "all; put the message in quotes: owl send --all \"hi there all\"\n"},
             {{"ring", "scout", "are", "you", "there?"},
              refusal + "you there?; put the message in quotes: owl ring scout \"are you there?\"\n"},
             {{"stop", "a", "b", "c"}, refusal + "b c (see owl help stop)\n"},
         }) {
        const OwlRun run = owl(c.args);
        EXPECT_EQ(run.status, 2) << c.args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    // The refusal comes before anything is stored: neither the first word nor the whole message
    // may reach scout.
    EXPECT_TRUE(spooled(owlery() / "scout").empty());
}

TEST_F(OwlCommand, UnknownCommandSuggestsTheClosestOne) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Swapped letters and a shortened name lead to a suggestion; "fly" and "--bogus" are close to
    // nothing and lead to the help instead. An unknown option is looked up within its command, so
    // the pointer there is to that command's help.
    for (const Case& c : std::vector<Case>{
             {{"sned", "x"}, "owl: unknown command 'sned'; did you mean 'send'?\n"},
             {{"lsit"}, "owl: unknown command 'lsit'; did you mean 'list'?\n"},
             {{"doc", "--fix"}, "owl: unknown command 'doc'; did you mean 'doctor'?\n"},
             {{"stpo", "--all"}, "owl: unknown command 'stpo'; did you mean 'stop'?\n"},
             {{"fly"}, "owl: unknown command 'fly' (see owl --help)\n"},
             {{"help", "sned"}, "owl: unknown command 'sned'; did you mean 'send'?\n"},
             {{"list", "--onlin-only"}, "owl: unknown option '--onlin-only'; did you mean '--online-only'?\n"},
             {{"send", "scout", "hi", "--form", "boss"}, "owl: unknown option '--form'; did you mean '--from'?\n"},
             {{"list", "--bogus"}, "owl: unknown option '--bogus' (see owl help list)\n"},
         }) {
        const OwlRun run = owl(c.args);
        EXPECT_EQ(run.status, 2) << c.args.front();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST_F(OwlCommand, OwlAlonePrintsTheUsage) {
    const OwlRun run = owl({});
    // Without a command the usage is an error: the text that --help prints on standard output with
    // status 0 goes to standard error with status 2.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Usage: owl COMMAND [ARGS...]\n")) << run.err;
    EXPECT_EQ(run.err, owl({"--help"}).out);
}

// Each command's help is the same through "owl help COMMAND" and "--help", and shows what a new user
// needs: examples, the exit statuses and the variables it reads, in lines a terminal shows whole.
TEST_F(OwlCommand, EveryHelpShowsExamplesExitStatusAndEnvironment) {
    // The empty name stands for owl itself, whose help comes from "owl help" and "owl --help" with
    // no command between.
    for (const char* command : {"", "send", "list", "stop", "doctor", "listen", "ring", "inbox", "whoami", "mcp"}) {
        const std::string name = command;
        const OwlRun help = owl(name.empty() ? std::vector<std::string>{"help"} : std::vector<std::string>{"help", name});
        EXPECT_EQ(help.status, 0) << name;
        const OwlRun flag = owl(name.empty() ? std::vector<std::string>{"--help"} : std::vector<std::string>{name, "--help"});
        EXPECT_EQ(flag.status, 0) << name;
        EXPECT_EQ(help.out, flag.out) << name;
        EXPECT_TRUE(help.out.starts_with("Usage: owl " + name)) << help.out;
        EXPECT_NE(help.out.find("\nExamples:\n  $ owl " + name), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\nExit status:\n  0  "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("\nEnvironment:\n"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("KIV_HOME"), std::string::npos) << help.out;
        std::size_t start = 0;
        // Walks the text line by line: start is the first byte of a line and end its line feed,
        // which is not counted. The length is in bytes, which equals columns as long as the help
        // is plain ASCII.
        for (std::size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
            EXPECT_LE(end - start, 80u) << help.out.substr(start, end - start);
        }
    }
    // The two spaces after the name match an entry in the list of variables, not a mention of OWL
    // within a sentence.
    EXPECT_NE(owl({"send", "--help"}).out.find("OWL  "), std::string::npos) << "send names the sender's variable";
}

TEST_F(OwlCommand, DoctorColourFollowsTheColorOption) {
    testing::FakeGitOnPath git;
    const auto coloured = [](const OwlRun& run) { return run.out.find("\x1b[") != std::string::npos; };
    EXPECT_FALSE(coloured(owl({"doctor"}))) << "standard output is no terminal here";
    EXPECT_TRUE(coloured(owl({"doctor", "--color", "always"})));
    EXPECT_FALSE(coloured(owl({"doctor", "--color", "never"})));
    // Both variables speak against colour, and the explicit option must win over them.
    testing::ScopedEnv no_color{{"NO_COLOR", "1"}, {"TERM", "dumb"}};
    const OwlRun forced = owl({"doctor", "--color=always"});
    // 31 is the ANSI code for red and 0 resets it, so only the tag is coloured. The layout check
    // fails here because no init has run in this home.
    EXPECT_NE(forced.out.find("\x1b[31m[fail]\x1b[0m kiv layout"), std::string::npos) << forced.out;
}

TEST_F(OwlCommand, ListAlignsColumnsByDisplayWidth) {
    // A wide character takes two columns, a combining accent none.
    for (const char* id : {"\xE6\xBC\xA2\xE5\xAD\x97", "e\xCC\x81t\xC3\xA9", "\xEF\xBD\x81" "b", "scout"}) {
        make_perch(owlery() / path_from_utf8(id), info_text(testing::ended_pid()));
    }
    make_perch(owlery() / "awake", info_text(testing::running_pid()), true);
    const OwlRun table = owl({"list"});
    EXPECT_EQ(table.status, 0);
    // The ID column is 5 + 2 columns, so the 4-column id gets 3 spaces after it and the 3-column
    // ids get 4. Padding by bytes would fail, as the first of them has 6. The offline rows are in
    // byte order, which puts the ids that start outside ASCII last.
    EXPECT_EQ(table.out,
              "ID     STATE     ONLINE  LIVE  PENDING\n"
              "awake  listener  yes     no    0\n"
              "e\xCC\x81t\xC3\xA9    listener  no      no    0\n"
              "scout  listener  no      no    0\n"
              "\xE6\xBC\xA2\xE5\xAD\x97   listener  no      no    0\n"
              "\xEF\xBD\x81" "b    listener  no      no    0\n")
        << table.out;
}

TEST_F(OwlCommand, HelpAndVersion) {
    const OwlRun help = owl({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"send", "list", "stop", "doctor"}) EXPECT_NE(help.out.find(command), std::string::npos);
    const OwlRun send_help = owl({"send", "--help"});
    EXPECT_EQ(send_help.status, 0);
    EXPECT_NE(send_help.out.find("--from"), std::string::npos) << send_help.out;
    const OwlRun version = owl({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the start is checked, so a new version number does not break the test.
    EXPECT_TRUE(version.out.starts_with("owl ")) << version.out;
}

}  // namespace
}  // namespace kiv
