#include <gtest/gtest.h>
TEST(AppEndToEnd, Pending) { GTEST_SKIP() << "written next"; }
