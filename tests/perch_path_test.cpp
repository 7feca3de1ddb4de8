/*
 * Pins how an agent id becomes a place on disk and which ids are allowed to. An id ending in "-w"
 * and digits, or in "-psyche", goes under its parent's "nested" directory, and other ids sit
 * directly in the owlery. The tests that build paths run with KIV_HOME set to a temporary
 * directory, since the builders find the owlery through it. The rest check pure rules on text or
 * paths: the kind of an id, whether it is a single path component, whether a new agent may take
 * it, and whether a path is a nested perch.
 */
#include "store/perch_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/path_text.h"
#include "store/perch_discovery.h"
#include "support/case_name.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class WithOwlery : public ::testing::Test {
protected:
    testing::TempDir temp_;
    // Needs temp_ built first, as its path becomes the value; keep the two in this order.
    testing::ScopedEnv env_{{"KIV_HOME", path_to_utf8(temp_.path())}};
    fs::path owlery() const { return temp_.path() / "owlery"; }
};

struct PerchPathCase {
    const char* name;
    std::string id;
    fs::path relative;  // under the owlery
};

// WithOwlery already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PerchPath : public WithOwlery, public ::testing::WithParamInterface<PerchPathCase> {};

TEST_P(PerchPath, MapsTheIdToItsDirectory) {
    EXPECT_EQ(perch_path(GetParam().id), owlery() / GetParam().relative);
}

// The parent is what precedes the last matching ending: "a-wb-w12" splits into "a-wb" and "-w12".
// An ending with nothing before it, as in "-psyche", leaves the id flat. Only one level is ever
// derived: "scout-psyche-w2" goes under "scout-psyche" directly in the owlery, although
// "scout-psyche" alone would map below "scout".
INSTANTIATE_TEST_SUITE_P(
    Ids, PerchPath,
    ::testing::Values(PerchPathCase{"Flat", "scout", "scout"},
                      PerchPathCase{"Worker", "scout-w2", fs::path("scout") / "nested" / "scout-w2"},
                      PerchPathCase{"Psyche", "scout-psyche", fs::path("scout") / "nested" / "scout-psyche"},
                      PerchPathCase{"SpineIsFlat", "scout-spine", "scout-spine"},
                      PerchPathCase{"TouchIsFlat", "scout-touch", "scout-touch"},
                      PerchPathCase{"WorkerWithoutDigits", "scout-w", "scout-w"},
                      PerchPathCase{"WorkerDigitsThenLetter", "scout-w2b", "scout-w2b"},
                      PerchPathCase{"PsycheAlone", "-psyche", "-psyche"},
                      PerchPathCase{"LastWorkerMarkCounts", "a-wb-w12", fs::path("a-wb") / "nested" / "a-wb-w12"},
                      PerchPathCase{"WorkerOfPsyche", "scout-psyche-w2",
                                    fs::path("scout-psyche") / "nested" / "scout-psyche-w2"}),
    testing::CaseName());

TEST_F(WithOwlery, GivenParentWinsForNestedIdsAndIsIgnoredForFlatOnes) {
    // Without the second argument the parent would be "scout", taken from the id.
    EXPECT_EQ(perch_path("scout-w2", "boss"), owlery() / "boss" / "nested" / "scout-w2");
    EXPECT_EQ(perch_path("scout", "boss"), owlery() / "scout");
}

// These two do not follow perch_path: the worker id "scout-w2" would nest there, but here it stays
// directly under the owlery.
TEST_F(WithOwlery, ReadyAndInfoPathsUseTheFlatLocation) {
    EXPECT_EQ(ready_path("scout-w2"), owlery() / "scout-w2" / "ready");
    EXPECT_EQ(perch_info_path("scout-w2"), owlery() / "scout-w2" / "info.json");
}

TEST_F(WithOwlery, PathBuildersCreateTheOwleryButNoPerch) {
    const fs::path perch = perch_path("scout-w2");
    EXPECT_TRUE(fs::is_directory(owlery()));
    // Two steps up from the perch is owlery/scout. Its absence proves that neither "nested" nor
    // the perch was made.
    EXPECT_FALSE(fs::exists(perch.parent_path().parent_path()));
}

struct IdCase {
    const char* name;
    std::string id;
    bool worker;
    bool psyche;
};

// Looks at the id's text alone, so it needs no owlery.
class IdKinds : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdKinds, AreRecognised) {
    EXPECT_EQ(is_worker_id(GetParam().id), GetParam().worker);
    EXPECT_EQ(is_psyche_id(GetParam().id), GetParam().psyche);
}

// The last ending decides, so "scout-psyche-w2" is a worker and not a psyche. Both kinds need text
// before the ending, and only ASCII digits count after "-w".
INSTANTIATE_TEST_SUITE_P(Ids, IdKinds,
                         ::testing::Values(IdCase{"Worker", "scout-w3", true, false},
                                           IdCase{"WorkerAtStart", "-w3", false, false},
                                           IdCase{"WorkerNoDigits", "scout-w", false, false},
                                           IdCase{"WorkerNonAsciiDigit", "scout-w\xD9\xA3", false, false},
                                           IdCase{"Psyche", "scout-psyche", false, true},
                                           IdCase{"PsycheAlone", "-psyche", false, false},
                                           IdCase{"PsycheWorker", "scout-psyche-w2", true, false},
                                           IdCase{"Flat", "scout", false, false}),
                         testing::CaseName());

TEST(SinglePathComponent, AcceptsPlainIdsAndRejectsEverythingThatIsNotOneComponent) {
    // Looser than the rule for new ids: ".hidden" passes here, while PerchHold::hold refuses it.
    for (const std::string id : {"scout", "scout-w2", "a.b", ".hidden", "h\xC3\xA9", "console", "COM10", "LPT0", "nulls"}) {
        EXPECT_TRUE(is_single_path_component(id)) << id;
    }
    using namespace std::string_literals;
    // The s suffix keeps the whole of "a\0b". Built from a plain char pointer, the string would
    // stop at the NUL and be the acceptable id "a". Backslash and colon are refused on every
    // system, not just on Windows.
    for (const std::string& id : {""s, "."s, ".."s, "a/b"s, "a\\b"s, "C:x"s, "/"s, "\\"s, ":"s, "a\0b"s}) {
        EXPECT_FALSE(is_single_path_component(id)) << id;
    }
}

// Windows drops trailing dots and spaces ("scout." opens "scout", "..." the owlery itself) and sends
// device names to devices, so there such an id would name another path. POSIX keeps every name.
TEST(SinglePathComponent, NamesThatWindowsWouldAliasAreRefusedThere) {
    for (const std::string id : {"scout.", "scout ", "...", "other ", "CON", "con", "nul.txt", "Aux", "PRN.log",
                                 "COM1", "com9.x", "LPT1", "lpt9", "NUL .txt", "COM\xC2\xB9"}) {
#ifdef _WIN32
        EXPECT_FALSE(is_single_path_component(id)) << id;
#else
        EXPECT_TRUE(is_single_path_component(id)) << id;
#endif
    }
}

// The rule of new ids refuses, on every system, the names that Windows would change (a trailing dot)
// or give to a device (with or without an extension, in any case), so that an id names the same
// agent everywhere.
TEST(NewIdRule, RefusesOnEverySystemWhatWindowsWouldChangeOrRefuse) {
    for (const std::string id : {"scout.", "a..", "CON", "con", "Con.txt", "prn", "AUX.log.gz", "nul", "NUL.x", "COM1",
                                 "com5", "Com9.tar", "LPT1", "lpt9", "LPT3.log"}) {
        const auto problem = new_id_problem(id);
        // An empty result means the id is accepted, so this must stop the test before the
        // dereference below.
        ASSERT_TRUE(problem) << id;
        EXPECT_TRUE(problem->starts_with("invalid id '" + id + "': an agent id is")) << *problem;
    }
    // Near misses: a device name counts only as the whole part before the first dot, with one
    // digit from 1 to 9 after COM or LPT.
    for (const std::string id : {"COM0", "LPT0", "COM10", "console", "con1", "nulls", "auxiliary", "a.b", "scout.v2"}) {
        EXPECT_FALSE(new_id_problem(id)) << id;
    }
}

// Windows finds a perch whatever the case of the id; everything keyed by the id's text must use the
// perch's own spelling there. POSIX file systems tell "Alice" from "alice": two perches.
TEST_F(WithOwlery, OwlerySpellingIsThePerchsOwnWhereCaseDoesNotCount) {
    // A bare directory is enough for the spelling to be found; no info file is written.
    fs::create_directories(owlery() / "alice");
    struct SpellingCase {
        std::string given;
        std::string spelled;
    };
    const SpellingCase cases[] = {
#ifdef _WIN32
        {"Alice", "alice"},
        {"ALICE", "alice"},
#else
        {"Alice", "Alice"},
        {"ALICE", "ALICE"},
#endif
        {"alice", "alice"},
        {"bob", "bob"},      // no perch: as given
        {"ali*", "ali*"},    // no wildcard finds another's perch
        {"..", ".."},        // no single path component
    };
    for (const SpellingCase& c : cases) EXPECT_EQ(owlery_spelling(c.given), c.spelled) << c.given;
}

// None of these paths exist on disk; the answer comes from the last two names. "-psyche" counts
// here, although is_psyche_id refuses it as an id. "Nested" with a capital does not match, and a
// path with no parent, or an empty one, is simply not nested.
TEST(NestedPerchTests, LookAtTheParentNameExactlyAndAtTheOwnName) {
    const fs::path owlery = fs::path("home") / "owlery";
    EXPECT_TRUE(is_nested_psyche_perch(owlery / "a" / "nested" / "-psyche"));
    EXPECT_TRUE(is_nested_psyche_perch(owlery / "a" / "nested" / "a-psyche"));
    EXPECT_FALSE(is_nested_psyche_perch(owlery / "a" / "Nested" / "x-psyche"));
    EXPECT_FALSE(is_nested_psyche_perch(owlery / "x-psyche"));
    EXPECT_TRUE(is_nested_worker_perch(owlery / "a" / "nested" / "a-w1"));
    EXPECT_FALSE(is_nested_worker_perch(owlery / "a" / "nested" / "a-psyche"));
    EXPECT_FALSE(is_nested_worker_perch(owlery / "a-w1"));
    EXPECT_FALSE(is_nested_worker_perch(fs::path("a-w1")));
    EXPECT_FALSE(is_nested_psyche_perch(fs::path()));
}

}  // namespace
}  // namespace kiv
