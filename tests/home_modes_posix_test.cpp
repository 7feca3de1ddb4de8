// Who can read what kiv keeps: every directory it makes in the home is 0700 and every file 0600,
// whatever the umask, after the commands that write there; a home made wider before is left so until
// `owl init --fix-permissions` takes from it what others were given. POSIX only: Windows files take
// the ACL the home inherits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "support/background_process.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/owl_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_owl;

// The umask every owl started by the test inherits, restored at the end.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    ~Umask() { ::umask(before_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t before_;
};

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

using HomeModes = testing::HomeTest;

// A umask that takes nothing away: whatever kiv did not make owner-only itself shows.
TEST_F(HomeModes, EverythingTheCommandsWriteIsTheUsersAlone) {
    const Umask open_umask(0);
    // A home the commands make themselves, parents and all (the fixture's own is not kiv's making).
    const fs::path fresh = home() / "parent" / "kiv";
    const testing::ScopedEnv env{{"KIV_HOME", path_to_utf8(fresh).value()}};
    ASSERT_EQ(run_owl({"init"}).status, 0);
    {
        testing::BackgroundProcess listener(
            testing::owl_program(),
            {"listen", "scout", "--exec", path_to_utf8(testing::helper_program("kiv_test_responder")).value(), "upper"});
        ASSERT_TRUE(listener.wait_for_err("listening as scout on ")) << listener.err();
        EXPECT_EQ(run_owl({"send", "scout", "hello", "--from", "boss"}).status, 0);
        EXPECT_EQ(run_owl({"ring", "scout", "are you there", "--from", "boss"}).out, "ARE YOU THERE\n");
        testing::write_file(fresh / "owlery" / "scout" / "poison", "");
        EXPECT_TRUE(listener.wait_for_exit(60s));
    }
    EXPECT_EQ(run_owl({"send", "scout", "while away", "--from", "boss"}).status, 0);  // into its spool
    EXPECT_EQ(run_owl({"inbox", "scout"}).status, 0);
    // A session of a coding agent's host: its perch, held while the host's input is open.
    (void)run_owl({"mcp", "--id", "me"},
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                  R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})" "\n");
    {
        // A bridge whose server is away still makes its files: its lock names its door once open.
        testing::BackgroundProcess bridge(testing::owl_program(), {"bridge", "--nats", "nats://127.0.0.1:1", "--host", "box"});
        const auto door_written = [&] {
            const std::string lock = testing::read_file_text(fresh / "bridge" / "bridge.lock");
            return !lock.empty() && lock != "<missing>";
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !door_written()) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(door_written()) << bridge.err();
        bridge.signal(SIGINT);
        EXPECT_TRUE(bridge.wait_for_exit(60s)) << bridge.err();
    }
    (void)run_owl({"doctor"});

    std::vector<std::string> wider;
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home() / "parent")) {
        const mode_t mode = mode_of(entry.path());
        const bool directory = S_ISDIR(mode);
        if (!directory && !S_ISREG(mode)) continue;
        files += directory ? 0 : 1;
        if ((mode & 07777) != (directory ? 0700u : 0600u)) {
            wider.push_back(path_to_utf8(entry.path().lexically_relative(home())).value() + " " + octal(mode));
            if (entry.path().filename() == "poison") wider.pop_back();  // the test's own, gone by now or not
        }
    }
    EXPECT_EQ(wider, std::vector<std::string>{});
    EXPECT_GT(files, 0u) << "the commands wrote nothing to look at";
    for (const char* written : {"owlery/.registry", "owlery/scout/spool.db", "owlery/me", "bridge/bridge.lock", "bridge/home-id"}) {
        EXPECT_TRUE(fs::exists(fresh / written)) << written << " was expected among what was looked at";
    }
}

// A home opened wider before is told of, and tightened on request: what others had goes, the owner
// keeps its own bits, and what a link names outside the home is not touched.
TEST_F(HomeModes, InitTellsOfAWiderHomeAndFixPermissionsTightensIt) {
    ASSERT_EQ(run_owl({"init"}).status, 0);
    testing::TempDir outside;
    const fs::path elsewhere = outside.path() / "elsewhere";
    testing::write_file(elsewhere, "not the home's");
    testing::write_file(owlery() / "shared", "x");
    testing::write_file(owlery() / "read-only", "x");
    fs::create_symlink(elsewhere, owlery() / "link");
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((owlery() / "shared").c_str(), 0664), 0);
    ASSERT_EQ(::chmod((owlery() / "read-only").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);

    const auto told = run_owl({"init"});
    EXPECT_EQ(told.status, 0);
    EXPECT_NE(told.err.find("is open to other accounts of this machine: \"owl init --fix-permissions\""), std::string::npos)
        << told.err;
    EXPECT_EQ(octal(mode_of(home())), "755") << "a plain init changes no mode";

    const auto fixed = run_owl({"init", "--fix-permissions"});
    EXPECT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_NE(fixed.out.find("yours alone: 3 entries tightened"), std::string::npos) << fixed.out;
    EXPECT_EQ(octal(mode_of(home())), "700");
    EXPECT_EQ(octal(mode_of(owlery() / "shared")), "600");
    EXPECT_EQ(octal(mode_of(owlery() / "read-only")), "400");
    EXPECT_EQ(octal(mode_of(elsewhere)), "644");

    const auto again = run_owl({"init", "--fix-permissions"});
    EXPECT_NE(again.out.find("was yours alone already"), std::string::npos) << again.out;
    EXPECT_EQ(run_owl({"init"}).err, "");
}

}  // namespace
}  // namespace kiv
