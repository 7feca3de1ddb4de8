// The owl command against hostile input, end to end: each case gives a clear outcome or error and
// changes nothing outside the perch it names.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store/registry.h"
#include "store/spool.h"
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/files.h"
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

// Every file under `root` with its content, for before-and-after comparisons.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keyed by path relative to `root`. A root that cannot be opened gives an empty map, and an
    // error midway ends the walk with what was gathered, since the error_code overloads do not
    // throw.
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        // Relative names such as "owlery/victim/ready" are what owl_touching_only compares with
        // its `allowed` prefix.
        std::string name = path_display(fs::relative(it->path(), root));
#ifdef _WIN32
        std::ranges::replace(name, '\\', '/');  // one spelling of relative paths on both platforms
#endif
        // Directories get an entry too, so that making or removing an empty one counts as a
        // change.
        files[name] = it->is_regular_file() ? testing::read_file_text(it->path()) : "<dir>";
    }
    return files;
}

// The entries that differ between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    // This pass finds entries removed or altered; the next adds only names that are new, so no
    // name is listed twice.
    for (const auto& [name, content] : before) {
        const auto now = after.find(name);
        if (now == after.end() || now->second != content) names.push_back(name);
    }
    for (const auto& [name, content] : after) {
        if (!before.contains(name)) names.push_back(name);
    }
    return names;
}

// Fixture with one untouched neighbour, "bystander", beside whatever perch a test damages. Tests
// run owl through owl_touching_only when its effects must stay within one prefix, and through owl
// when they check the effects themselves.
class HostileInput : public testing::HomeTest {
protected:
    void SetUp() override {
        make_perch(owlery() / "bystander", info_text(testing::ended_pid()), true);
        // A file with known content: deleting or rewriting it shows up in the snapshots.
        testing::write_file(owlery() / "bystander" / "note", "must stay");
        // The files every send and list create when missing (the registry, the spools of listed
        // agents) exist already, so that a snapshot shows only what a command changed.
        ASSERT_TRUE(open_registry(owlery()));
        ASSERT_TRUE(open_spool(owlery() / "bystander"));
    }

    OwlRun owl(const std::vector<std::string>& args) { return testing::run_owl(args); }

    // Runs owl and requires that nothing changed outside `allowed` (a path prefix under the home).
    OwlRun owl_touching_only(const std::vector<std::string>& args, const std::string& allowed) {
        // Taken right before the run, so files the test itself prepared do not count as changes.
        const auto before = snapshot(home());
        OwlRun run = owl(args);
        for (const std::string& name : changed(before, snapshot(home()))) {
            // Every string starts with an empty prefix, so an empty `allowed` needs its own check
            // to mean that nothing may change. EXPECT rather than ASSERT reports each changed name
            // and still returns the run.
            EXPECT_TRUE(!allowed.empty() && name.starts_with(allowed)) << "owl changed " << name;
        }
        return run;
    }
};

// The label is kept apart from the id because gtest test names take only letters, digits and
// underscores, which an id such as "../owlery/bystander" breaks.
struct HostileId {
    const char* name;
    std::string id;
};

class HostileIds : public HostileInput, public ::testing::WithParamInterface<HostileId> {};

// Each breaks the rule of ids: a usage error, whatever it would name on disk.
TEST_P(HostileIds, SendAndStopTouchNothing) {
    fs::create_directories(owlery());
    for (const char* command : {"send", "stop"}) {
        std::vector<std::string> args{command, GetParam().id};
        // With a body given, the id is the one thing left for send to refuse.
        if (args.front() == "send") args.emplace_back("hello");
        const OwlRun run = owl_touching_only(args, "");
        EXPECT_EQ(run.status, 2) << command << ": " << run.err;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_TRUE(run.err.starts_with("owl: invalid id '")) << command << ": " << run.err;
    }
}

std::vector<HostileId> hostile_ids() {
    // "../owlery/bystander" joined to the owlery's path leads back to a perch that exists, so
    // acting on it would show in the snapshot. Ten thousand characters exceed the 255 that common
    // file systems allow in one name.
    std::vector<HostileId> ids = {
        {"Empty", ""},         {"Dot", "."},        {"DotDot", ".."},
        {"Slash", "a/b"},      {"Backslash", "a\\b"}, {"Drive", "C:x"},
        {"ParentOfBystander", "../owlery/bystander"},
        {"TenThousandCharacters", std::string(10000, 'a')},
        // Names that Windows would turn into another path (the bystander's perch, the owlery itself,
        // a device), refused alike on every system.
        {"TrailingDot", "bystander."},
        {"TrailingSpace", "bystander "},
        {"ThreeDots", "..."},
        {"Device", "CON"},
        {"DeviceWithExtension", "nul.txt"},
        {"Port", "COM1"},
        {"Printer", "lpt9.log"},
    };
#ifndef _WIN32
    ids.push_back({"InvalidUtf8", "\xFF\xFE"});  // POSIX arguments are bytes; Windows ones are UTF-16
#endif
    return ids;
}

// One test per id, 15 on Windows and 16 elsewhere, each running both commands.
INSTANTIATE_TEST_SUITE_P(Ids, HostileIds, ::testing::ValuesIn(hostile_ids()), testing::CaseName());

TEST_F(HostileInput, HostileInfoFilesAreListedOrSkippedAndStopRemovesOnlyTheirPerch) {
    // In order: a byte order mark before valid text, a million nested arrays, 5 MiB of spaces
    // before a stray "x", a byte that is never valid UTF-8, a NUL inside a string, and a NUL with
    // text after the end. The explicit length 16 keeps the bytes after the embedded NUL; without
    // it the string would stop at 12.
    const std::vector<std::string> files = {
        "\xEF\xBB\xBF" + info_text(1),
        "{\"deep\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
        info_text(1) + std::string(5 << 20, ' ') + "x",
        "{\"owl_id\":\"\xFF\"}",
        std::string("{\"owl_id\":\"a\0b\"}", 16),
        info_text(1) + std::string(1, '\0') + "garbage",  // cut off or padded by a crash
    };
    for (const std::string& file : files) {
        // Each round can reuse the name because the stop below removed the perch of the round
        // before.
        make_perch(owlery() / "victim", file, true);
        // Listing may change the victim's perch, as it creates a missing spool there.
        const OwlRun listed = owl_touching_only({"list", "--json"}, "owlery/victim");
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("\"id\":\"victim\",\"pending\":0,\"state\":\"unknown\""), std::string::npos)
            << listed.out.substr(0, 200);
        const OwlRun stopped = owl_touching_only({"stop", "victim"}, "owlery/victim");
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_FALSE(fs::exists(owlery() / "victim"));
    }
}

TEST_F(HostileInput, MalformedMessageIsRefusedAndNothingIsWritten) {
    const OwlRun injected = owl_touching_only({"send", "bystander", "hello", "--from", "boss\nfake line"}, "");
    EXPECT_EQ(injected.status, 2);
    EXPECT_TRUE(injected.err.starts_with("owl: sender id must not hold a line break")) << injected.err;
    // owl_touching_only passes no standard input, so the comparison is made by hand here. The bad
    // byte goes in as input rather than as an argument, so the case also holds on Windows.
    const auto before = snapshot(home());
    const OwlRun raw = testing::run_owl({"send", "bystander"}, std::string("bad \xFF"));
    EXPECT_EQ(raw.status, 2);
    EXPECT_TRUE(raw.err.starts_with("owl: message body is not valid UTF-8")) << raw.err;
    EXPECT_TRUE(changed(before, snapshot(home())).empty());
}

TEST_F(HostileInput, RegistryFullOfJunkRows) {
    register_agent("junk-address", "not an address", testing::ended_pid());
    // The bracket is never closed, and this is the row that the send below looks up.
    register_agent("bystander", "[::1", testing::ended_pid());
    {
        // Plain SQL stores what register_agent's typed parameters could not: text as a pid, blobs
        // as an address and an id. The block closes the probe before owl opens the registry.
        testing::SqliteProbe probe(owlery() / ".registry");
        probe.exec("INSERT INTO agents VALUES ('text-pid', '127.0.0.1:1', 'pid', 's'), ('negative', '127.0.0.1:1', -1, 's'), "
                   "('blob', X'00FF', 5, 's'), (X'FF', '127.0.0.1:1', 5, 's')");
    }
    const OwlRun sent = owl({"send", "bystander", "hello"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    // The unusable address does not lose the message: it lands in the spool, once.
    EXPECT_EQ(spooled(owlery() / "bystander"), std::vector<std::string>{"|hello"});
    const OwlRun doctor = owl({"doctor", "--json"});
    EXPECT_NE(doctor.status, 2) << doctor.err;
    EXPECT_NE(doctor.out.find("\"name\":\"registry\",\"status\":\"warn\""), std::string::npos) << doctor.out;
}

TEST_F(HostileInput, SpoolThatIsNotADatabase) {
    make_perch(owlery() / "victim", info_text(testing::ended_pid()));
    // Without SQLite's header, the file is rejected as not a database.
    testing::write_file(owlery() / "victim" / "spool.db", std::string(4096, 'x'));
    const OwlRun sent = owl_touching_only({"send", "victim", "hello"}, "owlery/victim");
    EXPECT_EQ(sent.status, 2);
    EXPECT_TRUE(sent.err.starts_with("owl: ")) << sent.err;
    // The prefix above permits changes in the victim's perch, so the spool's bytes are checked
    // separately: the failed send must not replace them.
    EXPECT_EQ(testing::read_file_text(owlery() / "victim" / "spool.db"), std::string(4096, 'x'));
    const OwlRun listed = owl({"list", "--json"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("\"id\":\"victim\",\"pending\":0"), std::string::npos) << listed.out;
}

TEST_F(HostileInput, InboxThatIsAFile) {
    make_perch(owlery() / "victim", info_text(testing::ended_pid()), true);
    testing::write_file(owlery() / "victim" / "inbox", "a file, not a directory");
    const OwlRun stopped = owl_touching_only({"stop", "victim"}, "owlery/victim");
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    // Unlike a perch with a bad info file, this one is not removed whole: the unexpected file
    // stays while "ready" goes.
    EXPECT_EQ(testing::read_file_text(owlery() / "victim" / "inbox"), "a file, not a directory");
    EXPECT_FALSE(fs::exists(owlery() / "victim" / "ready"));
}

TEST_F(HostileInput, HomeWhoseOwleryIsAFile) {
    // SetUp made the owlery a directory, which must go before a file can take its name.
    fs::remove_all(owlery());
    testing::write_file(owlery(), "a file where the owlery should be");
    EXPECT_EQ(owl_touching_only({"list"}, "").err, "no agents\n");
    // The id is valid here, so the status is 1, not the 2 of a usage error.
    EXPECT_EQ(owl_touching_only({"send", "x", "hi"}, "").status, 1);
    const OwlRun stopped = owl_touching_only({"stop", "--all"}, "");
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "nothing to stop\n");
    const OwlRun doctor = owl({"doctor"});
    EXPECT_NE(doctor.status, 2) << doctor.err;
    EXPECT_NE(doctor.out.find("[warn] stale perches: could not read owlery directory"), std::string::npos) << doctor.out;
    // Doctor ran without a snapshot, so this last check covers it as well.
    EXPECT_EQ(testing::read_file_text(owlery()), "a file where the owlery should be");
}

}  // namespace
}  // namespace kiv
