/*
 * Pins the exact usage text that help() writes to stderr.
 */
#include <gtest/gtest.h>

#include "ravlex/main_ravlex.h"

TEST(RavlexHelp, WritesTheUsageText)
{
    // Capturing must start before help() prints.
    testing::internal::CaptureStderr();
    help();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Usage:\n\n\t Corvane ravlex -conf <config file>\n\n\te.g. CNConfig.txt\n");
}
