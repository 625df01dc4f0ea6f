#include <gtest/gtest.h>

#include "ravlex/main_ravlex.h"

TEST(RavlexHelp, WritesTheUsageText)
{
    testing::internal::CaptureStdout();
    help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage:\n\n\t Ostrel  -conf <config file>\n\n\te.g. CNConfig.txt\n");
}
