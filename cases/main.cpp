// The verification executable: hands the case table to GoogleTest, which runs the cases and reports
// each as passed or failed. A FatalError raised below a case fails that case with its message.

#include <gtest/gtest.h>

#include "cases/result_variants.h"

namespace {

class CaseTest : public testing::Test {
public:
    explicit CaseTest(void (*run)()) : run_(run) {}
    void TestBody() override { run_(); }

private:
    void (*run_)();
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (const kiv::cases::Case& entry : kiv::cases::result_variants()) {
        testing::RegisterTest("result_variants", entry.name, nullptr, nullptr, __FILE__, __LINE__,
                              [run = entry.run]() -> testing::Test* { return new CaseTest(run); });
    }
    return RUN_ALL_TESTS();
}
