#include "kiv/whoami.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/home_fixture.h"
#include "support/known_processes.h"
#include "support/perch_fixture.h"

namespace kiv {
namespace {

class Whoami : public testing::HomeTest {};

TEST_F(Whoami, NamesTheAgentOfOwlAndWhetherItsPerchIsLive) {
    testing::make_perch(owlery() / "scout", testing::info_text(testing::running_pid()), true);
    testing::make_perch(owlery() / "idle", testing::info_text(testing::running_pid()));
    testing::make_perch(owlery() / "boss" / "nested" / "boss-w1", testing::info_text(testing::running_pid()), true);
    struct Row {
        std::string owl;
        bool is_live;
    };
    for (const Row& row : {Row{"scout", true}, Row{"idle", false}, Row{"nobody", false}, Row{"boss-w1", true}}) {
        testing::ScopedEnv env{{"OWL", row.owl}};
        const auto result = whoami_result();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->owl_id, row.owl);
        EXPECT_EQ(result->is_live, row.is_live) << row.owl;
    }
}

TEST_F(Whoami, OwlUnsetEmptyOrNotAnIdIsAnError) {
    for (const std::optional<std::string>& owl : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("a/b"), std::optional<std::string>("..")}) {
        testing::ScopedEnv env{{"OWL", owl}};
        EXPECT_FALSE(whoami_result()) << owl.value_or("<unset>");
    }
}

}  // namespace
}  // namespace kiv
