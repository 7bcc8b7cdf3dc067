// A progress event that cannot be delivered is logged and dropped; the command
// that emitted it goes on and answers as usual.
#include "app/events.hpp"
#include "tests/app/test_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Events, FailedEmissionIsLoggedAndTheCommandGoesOn) {
  auto app = quillvane_test::make_test_app();
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  // Every emission fails with this error text.
  app->add_event_sink([](std::string_view, const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the window is gone"));
  });
  const fs::path tree = fs::canonical(quillvane_test::make_temp_dir("events"));
  quillvane_test::write_sized_file(tree / "a" / "f.bin", 100);

  // The capture is created before the command runs, so it collects the log lines that the failed
  // emissions write.
  quillvane_test::LogCapture capture;
  auto answer = quillvane_test::call_command(
      app, "analyze_path", json{{"path", tree.string()}, {"refresh", true}}.dump());
  ASSERT_TRUE(answer.success) << answer.json;
  // Although no progress event was delivered, the answer still carries the full total of 100
  // bytes.
  EXPECT_EQ(json::parse(answer.json)["totalBytes"], 100);
  // Lines are selected by event name; the first one must name both the event and the sink's error
  // text.
  const auto lines = capture.events("desktop_event_emit_failed");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].target, "quillvane_lib::events");
  EXPECT_EQ(lines[0].level, quillvane_platform::logging::Level::Warn);
  EXPECT_TRUE(lines[0].text.starts_with("desktop_event_emit_failed event=analysis-progress error="))
      << lines[0].text;
  EXPECT_NE(lines[0].text.find("the window is gone"), std::string::npos) << lines[0].text;
}

} // namespace
