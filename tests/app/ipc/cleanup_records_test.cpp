// Golden texts of the deep-cleanup records on the wire, and the readers of
// the execution request.
#include "app/ipc/cleanup_records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib;
namespace c = quillvane_core::cleanup;
using Value = ipc::json::Value;

// Forwards to to_text with the record writer passed as a function pointer, so each test names the
// writer it checks.
template <class T, class W> std::string text(const T& value, W write) {
  return ipc::json::to_text(value, write);
}

TEST(CleanupRecords, ScanResultGolden) {
  c::CleanupScanResult r;
  r.scannedAtMs = 5;
  // The golden text carries only name, mountPoint, totalBytes, availableBytes and usedBytes; the
  // storage kind and the last value given here do not appear on the wire.
  r.disk = {"root", "/", 100, 40, 60, quillvane_platform::contracts::StorageKind::SolidState, 4};
  c::CleanupRuleSummary s;
  s.ruleId = "dev.npm-cache";
  s.category = c::CleanupRuleCategory::Development;
  s.group = c::CleanupRuleGroup::Development;
  s.risk = c::CleanupRisk::Recoverable;
  s.bytes = 10;
  s.fileCount = 2;
  s.available = true;
  s.selectable = true;
  s.status = c::CleanupRuleStatus::RequiresClose;
  s.runningProcesses = {"node.exe"};
  // The second source has no modification time and a block reason, which are written as null and
  // "incompleteMeasurement".
  s.sources = {{"/c/npm", 10, 2, 99, std::nullopt},
               {"/c/x", 0, 1, std::nullopt, c::CleanupSourceBlockReason::IncompleteMeasurement}};
  s.sourceCount = 2;
  s.scanElapsedMs = 3;
  r.rules = {s};
  r.warningCount = 1;
  r.reclaimableBytes = 10;
  r.applicableRuleCount = 1;
  // Members that are never set are still written with their defaults (defaultSelected,
  // requiresAppClose, sourcesTruncated, safeBytes, the counters), and schemaVersion is written as
  // the string "1.5".
  EXPECT_EQ(
      text(r, &ipc::write_cleanup_scan_result),
      R"({"schemaVersion":"1.5","scannedAtMs":5,"disk":{"name":"root","mountPoint":"/","totalBytes":100,)"
      R"("availableBytes":40,"usedBytes":60},"rules":[{"ruleId":"dev.npm-cache","category":"development",)"
      R"("group":"development","risk":"recoverable","defaultSelected":false,"recommendedSelected":false,)"
      R"("bytes":10,"fileCount":2,"available":true,"selectable":true,"status":"requiresClose",)"
      R"("runningProcesses":["node.exe"],"requiresAppClose":false,"sources":[{"path":"/c/npm","bytes":10,)"
      R"("fileCount":2,"modifiedAtMs":99,"blockReason":null},{"path":"/c/x","bytes":0,"fileCount":1,)"
      R"("modifiedAtMs":null,"blockReason":"incompleteMeasurement"}],"sourceCount":2,"sourcesTruncated":false,)"
      R"("scanElapsedMs":3}],"warningCount":1,"safeBytes":0,"reclaimableBytes":10,"applicabilityElapsedMs":0,)"
      R"("applicableRuleCount":1,"filteredRuleCount":0,"inventoryApplicationCount":0,"inventoryProcessCount":0,)"
      R"("elapsedMs":0})");
}

TEST(CleanupRecords, ExecutionProgressGolden) {
  c::CleanupExecutionProgress p;
  p.stage = c::CleanupExecutionStage::Cleaning;
  p.plannedRuleIds = {"a", "b"};
  p.currentRuleId = "b";
  p.completedRuleResults = {{"a", c::CleanupActionStatus::Partial, 3, 30}};
  p.completedRuleCount = 1;
  p.totalRuleCount = 2;
  p.affectedItemCount = 3;
  p.releasedBytes = 30;
  // An unset currentItemPath is written as null, and the counters left unset are written as 0.
  EXPECT_EQ(
      text(p, &ipc::write_cleanup_execution_progress),
      R"({"stage":"cleaning","plannedRuleIds":["a","b"],"currentRuleId":"b","currentItemPath":null,)"
      R"("currentRuleAffectedItemCount":0,"currentRuleReleasedBytes":0,"completedRuleResults":[{"ruleId":"a",)"
      R"("status":"partial","affectedItemCount":3,"releasedBytes":30}],"validatedRuleCount":0,)"
      R"("completedRuleCount":1,"totalRuleCount":2,"checkedItemCount":0,"checkedBytes":0,)"
      R"("affectedItemCount":3,"releasedBytes":30,"elapsedMs":0})");
}

TEST(CleanupRecords, ExecutionResultCarriesRecordAndBothByteKeys) {
  c::CleanupExecutionResult r;
  r.planId = "plan-1";
  r.planHash = "ab";
  r.expectedBytes = 4;
  c::CleanupActionResult a;
  a.ruleId = "x";
  a.bytesExpected = 4;
  r.actions = {a};
  r.record.operationId = "op";
  // The full text is too long to pin, so the test checks its start, the embedded record and its
  // end.
  const std::string json = text(r, &ipc::write_cleanup_execution_result);
  EXPECT_EQ(
      json.rfind(
          R"({"planId":"plan-1","planHash":"ab","expectedBytes":4,"releasedBytes":0,)"
          R"("affectedItemCount":0,"failedItemCount":0,"dryRun":false,"actions":[{"ruleId":"x",)"
          R"("actionKind":"delete","status":"completed","reasonCode":null,"bytesExpected":4,)",
          0),
      0u)
      << json;
  EXPECT_NE(json.find(R"("record":{"schemaVersion":2,"operationId":"op")"), std::string::npos)
      << json;
  // The last 21 characters are exactly "historySaved":false}, which makes it the final member.
  EXPECT_EQ(json.substr(json.size() - 21), R"("historySaved":false})");
}

TEST(CleanupRecords, RequestReaderForms) {
  auto object =
      ipc::read_cleanup_request(Value::parse(R"({"ruleIds":["a"],"dryRun":true,"extra":{"x":1}})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->ruleIds, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(object->dryRun);
  EXPECT_TRUE(object->sourceSelections.empty());
  EXPECT_EQ(ipc::read_cleanup_request(Value::parse(R"({"ruleIds":["a"]})")).error(),
            "missing field `dryRun`");
  // The array form is positional: ruleIds, then dryRun. Two elements are accepted, one is too few
  // and five is too many, so the last two of the four positions may be left out.
  auto array = ipc::read_cleanup_request(Value::parse(R"([["a"],false])"));
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->dryRun);
  EXPECT_EQ(ipc::read_cleanup_request(Value::parse(R"([["a"]])")).error(),
            "invalid length 1, expected struct CleanupRequest with 4 elements");
  EXPECT_EQ(ipc::read_cleanup_request(Value::parse(R"([["a"],false,[],[],1])")).error(),
            "invalid length 5, expected fewer elements in array");
  auto selection = ipc::read_cleanup_request(Value::parse(
      R"({"ruleIds":["a"],"dryRun":false,"sourceSelections":[{"ruleId":"a","mode":{"exclude":null},"paths":["/p"]}]})"));
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->sourceSelections[0].mode, c::CleanupSourceSelectionMode::Exclude);
  auto extra = ipc::read_cleanup_request(Value::parse(
      R"({"ruleIds":["a"],"dryRun":false,"sourceSelections":[{"ruleId":"a","mode":"include","paths":[],"x":1}]})"));
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().find("unknown field `x`"), std::string::npos) << extra.error();
  // Variant names are matched exactly, so the capitalised form is unknown.
  auto capital = ipc::read_cleanup_source_selection_mode(Value("Include"));
  ASSERT_FALSE(capital);
  EXPECT_NE(capital.error().find("unknown variant `Include`"), std::string::npos)
      << capital.error();
}

} // namespace
