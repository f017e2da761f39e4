/*
 * Tests withExceptionsCaught, which runs a block returning a Result and hands back either its
 * value or an Error built from a thrown PlatformException. It also tests ExceptionCatcher's
 * catchException and the ExceptionCatcherError type. A returned error keeps its domain and
 * userInfo but comes back with code 0 and an empty description. Exceptions of other types pass
 * straight through. The error type converts only from its exact text and turns into an Error with
 * a fixed domain.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "ZPCore/ExceptionCatcher.hpp"
#include "support/CaseName.hpp"

using platform::Error;
using platform::PlatformException;
using platform::Result;
using ZPCore::ExceptionCatcher;
using ZPCore::ExceptionCatcherError;
using ZPCore::withExceptionsCaught;

namespace {

TEST(WithExceptionsCaught, ReturnsTheBlocksValue) {
    auto result = withExceptionsCaught([]() -> Result<int> { return 5; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 5);
}

// The unique_ptr is moved through the Result, since it cannot be copied.
TEST(WithExceptionsCaught, KeepsAMoveOnlyValue) {
    auto result = withExceptionsCaught(
        []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(8); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(**result, 8);
}

TEST(WithExceptionsCaught, TurnsARaisedPlatformExceptionIntoAnError) {
    auto result = withExceptionsCaught([]() -> Result<int> {
        // The thrown exception's domain becomes the Error's domain, with code 0 and the userInfo
        // kept.
        throw PlatformException("com.example.TapInstalled", "a tap is already installed",
                                {{"bus", "0"}});
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().domain, "com.example.TapInstalled");
    EXPECT_EQ(result.error().code, 0);
    EXPECT_EQ(result.error().userInfo, (platform::UserInfo{{"bus", "0"}}));
}

TEST(WithExceptionsCaught, AReturnedErrorKeepsItsDomainAndUserInfoButNotItsCode) {
    auto result = withExceptionsCaught([]() -> Result<int> {
        return platform::failure(Error{"Engine", 7, "engine failed", {{"device", "mic"}}, {}});
    });
    ASSERT_FALSE(result.has_value());
    // The whole Error is compared at once: code 7 becomes 0 and the description becomes empty,
    // while domain and userInfo stay.
    EXPECT_EQ(result.error(), (Error{"Engine", 0, "", {{"device", "mic"}}, {}}));
}

TEST(WithExceptionsCaught, WorksForBlocksWithoutAValue) {
    int calls = 0;
    auto succeeded = withExceptionsCaught([&]() -> Result<void> {
        ++calls;
        return {};
    });
    EXPECT_TRUE(succeeded.has_value());
    EXPECT_EQ(calls, 1);
    auto raised =
        withExceptionsCaught([]() -> Result<void> { throw PlatformException("Raised", "reason"); });
    ASSERT_FALSE(raised.has_value());
    EXPECT_EQ(raised.error().domain, "Raised");
}

TEST(WithExceptionsCaught, LetsOtherExceptionsPropagate) {
    // Only PlatformException is turned into an Error; a logic_error leaves the call unchanged.
    EXPECT_THROW(withExceptionsCaught([]() -> Result<int> { throw std::logic_error("bug"); }),
                 std::logic_error);
}

TEST(ExceptionCatcher, ReportsSuccessAndLeavesTheErrorAlone) {
    Error error{"Untouched", 1, {}, {}, {}};
    // An empty optional from the block counts as success, so catchException returns true and
    // leaves error as it was.
    EXPECT_TRUE(ExceptionCatcher::catchException([] { return std::optional<Error>(); }, error));
    EXPECT_EQ(error.domain, "Untouched");
}

struct RawValueCase {
    const char* what;
    const char* text;
    bool accepted;
};

class ExceptionCatcherErrorRawValue : public testing::TestWithParam<RawValueCase> {};

TEST_P(ExceptionCatcherErrorRawValue, AcceptsExactlyItsText) {
    const auto& c = GetParam();
    // Only the exact text is accepted. A change of case, a trailing space, the empty string and
    // the case name all yield nothing.
    auto error = ExceptionCatcherError::fromRawValue(c.text);
    EXPECT_EQ(error.has_value(), c.accepted);
    if (error) {
        EXPECT_EQ(*error, ExceptionCatcherError::resultUndefined);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ExceptionCatcherErrorRawValue,
    testing::Values(RawValueCase{"exact text", "Result from operation was undefined", true},
                    RawValueCase{"lower case", "result from operation was undefined", false},
                    RawValueCase{"trailing blank", "Result from operation was undefined ", false},
                    RawValueCase{"empty", "", false},
                    RawValueCase{"case name", "resultUndefined", false}),
    zp::test::NameFromWhat());

TEST(ExceptionCatcherError, HasItsTextAsRawValueAndConvertsToAnError) {
    const auto error = ExceptionCatcherError::resultUndefined;
    EXPECT_EQ(error.rawValue(), "Result from operation was undefined");
    // Inserting the same value twice leaves one element, so hashing and equality agree.
    std::unordered_set<ExceptionCatcherError> set{error, error};
    EXPECT_EQ(set.size(), 1u);
    // The converted Error uses the ZPCore.ExceptionCatcherError domain and code 0, and its text
    // becomes the description.
    const Error converted = error.toError();
    EXPECT_EQ(converted.domain, "ZPCore.ExceptionCatcherError");
    EXPECT_EQ(converted.code, 0);
    EXPECT_EQ(converted.localizedDescription(), "Result from operation was undefined");
}

}  // namespace
