/*
 * Checks that a logged line reaches the capture with its logger target and level, with its fields
 * written as key=value after the event name, and with a path field replaced by its log label so
 * the raw path never appears.
 */
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

using namespace quillvane_platform::logging;

TEST(Logging, LinesCarryEventFieldsTargetAndLabelsNotPaths) {
  quillvane_test::LogCapture capture;
  const Logger log("quillvane_core::shared::operation");
  log.info(LogLine("operation_started")
               .field("operation_id", 7u)
               .field("cancelled", false)
               .path("root", "/home/user/secret.txt"));
  log.debug(LogLine("hidden")); // below the default level
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "quillvane_core::shared::operation");
  EXPECT_EQ(lines[0].level, Level::Info);
  EXPECT_EQ(lines[0].text,
            "operation_started operation_id=7 cancelled=false root=" +
                quillvane_platform::support::path_log_label("/home/user/secret.txt"));
  EXPECT_EQ(lines[0].text.find("/home/user"), std::string::npos);
}
