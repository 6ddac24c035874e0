/*
 * Checks by address that get_logger() without a path returns one shared object, and that a
 * formatted QLOG_INFO call runs.
 */
#include "log/log.h"

#include <gtest/gtest.h>

TEST(LogTest, EngineLoggerIsSharedByCallersWithoutPath) {
  EXPECT_EQ(&quarn::log::get_logger(), &quarn::log::get_logger());
  QLOG_INFO("value {}", 3);
}
