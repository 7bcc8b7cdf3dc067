// The leftover commands through the dispatcher: arguments ignored by the
// scan, the argument contract of the execution, and the service's answers.
#include "tests/app/test_app.hpp"
#include "tests/support/storage_sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The scan is given a field it does not know and must still succeed; its answer reports the
// feature as unsupported, schema version 2 and an empty candidate list.
TEST(LeftoverCommands, ScanIgnoresArgumentsAndExecutionChecksItsOwn) {
  auto app = quillvane_test::make_test_app();
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  const auto scan =
      quillvane_test::call_command(app, "scan_application_leftovers", R"({"x":[1,2]})");
  ASSERT_TRUE(scan.success) << scan.json;
  const auto scanned = json::parse(scan.json);
  EXPECT_EQ(scanned["supported"], false);
  EXPECT_EQ(scanned["schemaVersion"], 2);
  EXPECT_EQ(scanned["candidates"], json::array());

  const json item = {{"candidateId", "c"},
                     {"expectedBytes", 1},
                     {"expectedFileCount", 1},
                     {"expectedSnapshotFingerprint", "f"}};
  struct Case {
    json arguments;
    // An empty code marks a case the dispatcher rejects while parsing the arguments, so the body
    // is a bare JSON string rather than an error object.
    std::string code; // empty: an argument error (a text answer)
  };
  // A blank operation id is invalidInput, while a well-formed dry run and an empty real run reach
  // the service and fail. An object where the array belongs, a null dryRun or a missing operation
  // id never get that far.
  const Case cases[] = {
      {{{"reviewedItems", {item}}, {"dryRun", true}, {"deepCleanupOperationId", " "}},
       "invalidInput"},
      {{{"reviewedItems", {item}}, {"dryRun", true}, {"deepCleanupOperationId", "op"}},
       "operationFailed"},
      {{{"reviewedItems", json::array()}, {"dryRun", false}, {"deepCleanupOperationId", "op"}},
       "operationFailed"},
      {{{"reviewedItems", item}, {"dryRun", true}, {"deepCleanupOperationId", "op"}}, ""},
      {{{"reviewedItems", {item}}, {"dryRun", nullptr}, {"deepCleanupOperationId", "op"}}, ""},
      {{{"reviewedItems", {item}}, {"dryRun", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const auto answer =
        quillvane_test::call_command(app, "execute_application_leftovers", c.arguments.dump());
    // Every case fails, so only the shape of the body tells them apart.
    ASSERT_FALSE(answer.success);
    const auto body = json::parse(answer.json);
    if (c.code.empty()) {
      EXPECT_TRUE(body.is_string()) << answer.json;
      continue;
    }
    EXPECT_EQ(body["code"], c.code) << answer.json;
    EXPECT_EQ(body["details"]["operation"], "execute_application_leftovers");
  }
}

} // namespace
