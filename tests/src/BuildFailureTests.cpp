// A build failure ends the program through the panic path: status 101 and
// the message on standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Subprocess.hpp"

namespace {

using namespace std::chrono_literals;

TEST(BuildFailure, EndsTheProgramWithStatus101AndTheErrorsDebugForm) {
    const std::string errors = testing::TempDir() + "/build-failure-stderr.txt";
    std::filesystem::remove(errors);
    zp::test::Subprocess program({ZP_BUILD_FAILURE_PROGRAM}, {}, errors);
    ASSERT_TRUE(program.started());
    program.closeInput();
    EXPECT_EQ(program.wait(60s), 101);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("panicked at"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Error while building Harbor application: InvalidContext"),
              std::string::npos)
        << text.str();
}

}  // namespace
