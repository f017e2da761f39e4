/*
 * Checks that each kind of AudioCoordinatorError gives its expected code and message, both on its
 * own and once turned into a platform::Error, whose domain is fixed and whose underlying errors
 * are the recorders' errors it was built with. Each case is named by its `what`, which both
 * PrintTo and NameFromWhat use.
 */
#include <gtest/gtest.h>

#include "CoordinatorDoubles.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

// One case: the error under test, the code it must report (0 for a failed start and 1 for a failed
// pause in these cases), and its full message.
struct DescriptionCase {
    std::string what;
    AudioCoordinatorError error;
    std::int64_t code;
    std::string description;
};
void PrintTo(const DescriptionCase& param, std::ostream* out) {
    *out << param.what;
}

// Two recorder errors: one with its own description, and one with an empty description, for which
// the expected message uses a text built from its domain and code.
const platform::Error kDenied = recorderError("Mic", 1, "Microphone access denied");
const platform::Error kNoDisplay = recorderError("SCStreamErrorDomain", -3814, "");

class AudioCoordinatorErrorDescription : public testing::TestWithParam<DescriptionCase> {};

TEST_P(AudioCoordinatorErrorDescription, CodeDescriptionAndUnderlyingErrors) {
    const auto& param = GetParam();
    EXPECT_EQ(param.error.code(), param.code);
    EXPECT_EQ(param.error.localizedDescription(), param.description);

    // The bridge sees only the platform::Error, and reads the recorders'
    // errors from it.
    const platform::Error error = param.error;
    EXPECT_EQ(error.domain, "ZPAudioCapture.AudioCoordinatorError");
    EXPECT_EQ(error.code, param.code);
    EXPECT_EQ(error.localizedDescription(), param.description);
    EXPECT_EQ(error.underlyingErrors, param.error.errors());
}

// Each message joins the recorders' descriptions after the colon with a bare comma, in the order
// they were given, as the swapped order of the two-error cases shows; an empty list leaves only
// the prefix and its trailing space.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioCoordinatorErrorDescription,
    testing::Values(
        DescriptionCase{
            "start with two errors",
            AudioCoordinatorError::RecordersFailedToStartCapturing{{kDenied, kNoDisplay}}, 0,
            "Unable to start capturing for every requested audio recorder: Microphone "
            "access denied,The operation couldn\u2019t be completed. "
            "(SCStreamErrorDomain error -3814.)"},
        DescriptionCase{
            "pause with two errors",
            AudioCoordinatorError::RecordersFailedToPauseCapturing{{kNoDisplay, kDenied}}, 1,
            "Unable to pause capturing for every requested audio recorder: The "
            "operation couldn\u2019t be completed. (SCStreamErrorDomain error -3814.),"
            "Microphone access denied"},
        DescriptionCase{"start with one error",
                        AudioCoordinatorError::RecordersFailedToStartCapturing{{kDenied}}, 0,
                        "Unable to start capturing for every requested audio recorder: Microphone "
                        "access denied"},
        DescriptionCase{"pause without errors",
                        AudioCoordinatorError::RecordersFailedToPauseCapturing{{}}, 1,
                        "Unable to pause capturing for every requested audio recorder: "}),
    zp::test::NameFromWhat{});

}  // namespace
}  // namespace ZPAudioCapture::test
