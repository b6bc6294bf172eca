#include <gtest/gtest.h>

#include "log.h"
#include "test_support.h"

TEST(Log, CaptureSeesDebugLines) {
  testing_support::log_capture capture;
  log(LEVEL_DEBUG, boost::format("hello %1%") % 42);
  EXPECT_NE(capture.text().find("[dbg] hello 42"), std::string::npos);
}
