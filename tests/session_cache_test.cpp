/*
 * Checks the session cache, a text file in the owlery whose lines end in a tab and an agent id:
 * forget_session rewrites it without one agent's lines, and clear_session_cache deletes it. The
 * first tests work on a real file under a temporary KIV_HOME. The table after them runs
 * without_session_lines on plain strings and pins down the line-ending rules.
 */
#include "store/session_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path_text.h"
#include "store/files.h"
#include "support/case_name.h"
#include "support/files.h"
#include "support/home_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class SessionCache : public ::testing::Test {
protected:
    testing::TempDir temp_;
    // Must stay declared after temp_, whose path its initialiser reads. Members are destroyed in
    // reverse order, so this one goes while the directory object still exists.
    testing::ScopedEnv env_{{"KIV_HOME", path_to_utf8(temp_.path())}};
    fs::path cache() const { return temp_.path() / "owlery" / ".session-cache"; }
    std::size_t owlery_entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(temp_.path() / "owlery"), {}));
    }
};

TEST_F(SessionCache, PathIsInTheOwlery) {
    EXPECT_EQ(session_cache_path(), cache());
}

TEST_F(SessionCache, ForgetRemovesOnlyTheAgentsLines) {
    fs::create_directories(cache().parent_path());
    // Agent b has the first line, ended by CR LF, and the third, which has no line end. The id ab
    // also ends in b, but no tab stands before that b, so its line stays.
    testing::write_file(cache(), "one\tb\r\ntwo\tab\nthree\tb");
    forget_session("b");
    EXPECT_EQ(read_file(cache()), "two\tab\n");
    EXPECT_EQ(owlery_entries(), 1u) << "the temporary file was left behind";
}

TEST_F(SessionCache, ForgetWithoutACacheCreatesNothing) {
    forget_session("b");
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(SessionCache, ForgetOfEveryLineLeavesAnEmptyFile) {
    fs::create_directories(cache().parent_path());
    testing::write_file(cache(), "x\tb\ny\tb\n");
    forget_session("b");
    EXPECT_EQ(read_file(cache()), "");
}

// The x line would match, yet one invalid byte after it keeps the whole file as it was.
// without_session_lines itself accepts such text, as the table row with FF shows.
TEST_F(SessionCache, ForgetLeavesACacheThatIsNotUtf8Alone) {
    fs::create_directories(cache().parent_path());
    testing::write_file(cache(), "x\tb\n\xFF\n");
    forget_session("b");
    EXPECT_EQ(read_file(cache()), "x\tb\n\xFF\n");
}

TEST_F(SessionCache, ClearDeletesTheFileAndIgnoresAMissingOne) {
    fs::create_directories(cache().parent_path());
    testing::write_file(cache(), "x\tb\n");
    clear_session_cache(testing::env_home());
    EXPECT_FALSE(fs::exists(cache()));
    clear_session_cache(testing::env_home());
    EXPECT_FALSE(fs::exists(cache()));
}

struct LinesCase {
    const char* name;
    std::string text;
    std::string id;
    std::string kept;
};

class WithoutSessionLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(WithoutSessionLines, KeepsOtherLinesEachEndedByALineFeed) {
    EXPECT_EQ(without_session_lines(GetParam().text, GetParam().id), GetParam().kept);
}

// A CR belongs to the line end only directly before a line feed. In c\tb\r the CR ends the text,
// so the line does not end in tab and b; it is kept and comes out as c\tb\r\n.
INSTANTIATE_TEST_SUITE_P(
    Texts, WithoutSessionLines,
    ::testing::Values(LinesCase{"Empty", "", "b", ""},
                      LinesCase{"LastLineWithoutLineFeed", "a\tx\nc\ty", "b", "a\tx\nc\ty\n"},
                      LinesCase{"CrLfBecomesLf", "a\tx\r\n", "b", "a\tx\n"},
                      LinesCase{"LoneCrStaysInItsLine", "a\r\tb\nc\tb\r", "b", "c\tb\r\n"},
                      LinesCase{"EmptyLinesAreKept", "\n\na\tb\n", "b", "\n\n"},
                      LinesCase{"SuffixMustIncludeTheTab", "xb\nx\tab\n", "b", "xb\nx\tab\n"},
                      LinesCase{"OnlyTheEndCounts", "a\tb c\n", "b", "a\tb c\n"},
                      // Found by fuzzing: the CR that stays part of a line is written back before the
                      // line feed, so the next rewrite drops it (and may then find the agent's suffix).
                      LinesCase{"CrBeforeCrLfStaysOnce", "ouou\r\r\n\t\nabt\xFF", "b", "ouou\r\n\t\nabt\xFF\n"},
                      LinesCase{"CrAfterTheIdHidesTheLine", "x\tb\r\r\n", "b", "x\tb\r\n"}),
    testing::CaseName());

}  // namespace
}  // namespace kiv
