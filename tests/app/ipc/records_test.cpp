// Golden texts of the analysis, large-file, progress, disk, deletion and
// history records on the wire.
#include "app/commands/system_settings.hpp"
#include "app/ipc/analysis_records.hpp"
#include "app/ipc/permanent_delete_records.hpp"
#include "app/ipc/progress_records.hpp"
#include "core/history/models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib;
namespace h = quillvane_core::history;

// Wraps to_text so each golden reads as text(value, writer), with the writer passed as a function
// pointer.
template <class T, class W> std::string text(const T& value, W write) {
  return ipc::json::to_text(value, write);
}

// The C++ path /a\"b must be written with both the backslash and the quote escaped, giving /a\\\"b
// on the wire. bytesScanned is the largest 64-bit unsigned value and must come out as the exact
// integer 18446744073709551615. Unset counters (completedSteps, foundItems, foundBytes, elapsedMs)
// appear as 0.
TEST(IpcRecords, ProgressAndDisk) {
  quillvane_core::shared::OperationProgress p;
  p.operationId = 7;
  p.currentStage = quillvane_core::shared::OperationStage::CheckingProcesses;
  p.currentPath = "/a\\\"b";
  p.itemsScanned = 1;
  p.bytesScanned = 18446744073709551615ull;
  p.totalSteps = 4;
  EXPECT_EQ(
      text(p, &ipc::write_operation_progress),
      R"({"operationId":7,"currentStage":"checkingProcesses","currentPath":"/a\\\"b","itemsScanned":1,)"
      R"("bytesScanned":18446744073709551615,"completedSteps":0,"totalSteps":4,"foundItems":0,)"
      R"("foundBytes":0,"elapsedMs":0})");
  // The brace list fills name, mount point, total, available and used bytes in order, and the
  // writer emits them in that same order under their wire names.
  quillvane_platform::contracts::Volume v{"root", "/", 100, 40, 60};
  EXPECT_EQ(
      text(std::vector{v}, &ipc::write_disk_info_list),
      R"([{"name":"root","mountPoint":"/","totalBytes":100,"availableBytes":40,"usedBytes":60}])");
}

TEST(IpcRecords, AnalysisAndLargeFiles) {
  // A result with no entries still writes "entries":[] rather than null or an omitted key.
  quillvane_core::storage::analysis::AnalysisScanResult empty{3, "/t", 9, 0, 0, {}};
  EXPECT_EQ(
      text(empty, &ipc::write_disk_analysis),
      R"({"scanId":3,"root":"/t","scannedAtMs":9,"totalBytes":0,"skippedCount":0,"entries":[]})");
  quillvane_core::storage::analysis::AnalysisScanResult result{
      4,
      "/t",
      9,
      12,
      1,
      {{"d", "/t/d", 10, 2, true, 5, std::string("ab")}, {"f\x01", "/t/f\x01", 2, 1, false, {}, {}}}};
  EXPECT_EQ(
      text(result, &ipc::write_disk_analysis),
      R"({"scanId":4,"root":"/t","scannedAtMs":9,"totalBytes":12,"skippedCount":1,"entries":[)"
      R"({"name":"d","path":"/t/d","bytes":10,"fileCount":2,"isDirectory":true,"modifiedAtMs":5,)"
      R"("contentFingerprint":"ab"},{"name":"f\u0001","path":"/t/f\u0001","bytes":2,"fileCount":1,)"
      R"("isDirectory":false,"modifiedAtMs":null,"contentFingerprint":null}]})");
  quillvane_core::storage::analysis::AnalysisDeleteResult removed{"/t/d", 10, 2};
  EXPECT_EQ(text(removed, &ipc::write_analysis_delete_result),
            R"({"removedPath":"/t/d","releasedBytes":10,"removedFileCount":2})");
  quillvane_core::storage::large_files::LargeFileScanResult large{
      2, "/t", 9, 52428800, 70, 2, 1, true, 0, false, {{"a\tb", "/t/a\tb", "/t", 60, {}}}};
  EXPECT_EQ(
      text(large, &ipc::write_large_file_scan_result),
      R"({"scanId":2,"root":"/t","scannedAtMs":9,"minimumBytes":52428800,"totalBytes":70,)"
      R"("totalCount":2,"returnedCount":1,"truncated":true,"skippedCount":0,"cacheReused":false,)"
      R"("entries":[{"name":"a\tb","path":"/t/a\tb","parentPath":"/t","bytes":60,"modifiedAtMs":null}]})");
}

TEST(IpcRecords, PermanentDeleteBatchAndCandidates) {
  quillvane_core::storage::large_files::PermanentDeleteBatchResult batch{
      {"/a"}, {{"/b", "changed"}}, 5};
  EXPECT_EQ(
      text(batch, &ipc::write_permanent_delete_batch_result),
      R"({"removedPaths":["/a"],"failed":[{"path":"/b","message":"changed"}],"releasedBytes":5})");
  // A default-constructed batch still writes both arrays, empty, and releasedBytes 0.
  EXPECT_EQ(text(quillvane_core::storage::large_files::PermanentDeleteBatchResult{},
                 &ipc::write_permanent_delete_batch_result),
            R"({"removedPaths":[],"failed":[],"releasedBytes":0})");

  // One list may mix object and three-element array forms. The extra "name" key in the first
  // object is accepted by this reader, unlike the plan item reader in the leftover tests. An
  // absent expectedModifiedAtMs and an array null both leave the optional empty.
  auto read = [](const char* json) {
    return ipc::read_permanent_delete_candidates(ipc::json::Value::parse(json));
  };
  auto object = read(
      R"([{"path":"/a","expectedBytes":3,"name":"x"},["/b",4,null],{"path":"/c","expectedBytes":1,"expectedModifiedAtMs":8}])");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ((*object)[0].path, "/a");
  EXPECT_FALSE((*object)[0].expectedModifiedAtMs);
  EXPECT_EQ((*object)[1].expectedBytes, 4u);
  EXPECT_EQ((*object)[2].expectedModifiedAtMs, 8u);
  // The top level must be a sequence, so {} is refused as a map before any element is read. An
  // empty inner array reports length 0 against the required 3.
  const std::pair<const char*, const char*> failures[] = {
      {R"([{"expectedBytes":1}])", "missing field `path`"},
      {R"([{"path":"/a","expectedBytes":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([["/a",1]])",
       "invalid length 2, expected struct PermanentDeleteCandidate with 3 elements"},
      {R"([[]])", "invalid length 0, expected struct PermanentDeleteCandidate with 3 elements"},
      {R"([["/a",1,null,2]])", "invalid length 4, expected fewer elements in array"},
      {R"([3])", "invalid type: integer `3`, expected struct PermanentDeleteCandidate"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [json, error] : failures) {
    auto r = read(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

// A destination may be a bare word or a map whose single key maps to null. A map whose value is
// true is refused. An unknown word lists the three accepted ones, sorted alphabetically.
TEST(IpcRecords, PrivacyDestinationWords) {
  using commands::system_settings::read_macos_privacy_destination;
  auto parse = [](const char* json) {
    return read_macos_privacy_destination(ipc::json::Value::parse(json));
  };
  EXPECT_EQ(parse(R"({"fullDiskAccess":null})").value(),
            commands::system_settings::MacOsPrivacyDestination::FullDiskAccess);
  EXPECT_FALSE(parse(R"({"fullDiskAccess":true})"));
  EXPECT_EQ(parse(R"("camera")").error(), "unknown variant `camera`, expected one of "
                                          "`applicationData`, `filesAndFolders`, `fullDiskAccess`");
  EXPECT_EQ(parse("3").error(), "invalid type: integer `3`, expected string or map");
}

// Only a few fields are set, so the golden shows the defaults: zero times, outcome "completed",
// and releasedBytes null even though releasedBytesIsEstimate is true.
TEST(IpcRecords, HistoryRecordsOfEveryCategory) {
  h::OperationRecord large;
  large.operationId = "op";
  large.category = h::OperationCategory::LargeFileCleanup;
  large.releasedBytesIsEstimate = true;
  // Details are written as a tagged object, with "type" naming the category and "payload" holding
  // the one failed item plus omittedItemCount 2.
  large.details =
      h::OperationDetails::large_file_cleanup({{{"/a", h::FileCleanupHistoryStatus::Failed}}, 2});
  EXPECT_EQ(
      text(std::vector{large}, &h::write_operation_record_list),
      R"([{"schemaVersion":2,"operationId":"op","category":"largeFileCleanup","startedAtMs":0,)"
      R"("finishedAtMs":0,"outcome":"completed","dryRun":false,"selectedItemCount":0,)"
      R"("affectedItemCount":0,"expectedBytes":0,"releasedBytes":null,"releasedBytesIsEstimate":true,)"
      R"("failedItemCount":0,"details":{"type":"largeFileCleanup","payload":{"items":[{"path":"/a",)"
      R"("status":"failed"}],"omittedItemCount":2}}}])");

  // The brace list is positional: rule id, kind, status, reason code, bytesExpected 5,
  // releasedBytes 4, affected 3, failed 1, then running processes.
  h::CleanupActionResult action{"rule",
                                h::CleanupActionKind::Delete,
                                h::CleanupActionStatus::Partial,
                                h::CleanupReasonCode::ItemsSkipped,
                                5,
                                4,
                                3,
                                1,
                                {"p"}};
  h::OperationRecord deep;
  deep.operationId = "d";
  deep.releasedBytes = 4;
  // The second member of the deep cleanup details is left empty and must be written as
  // "applicationLeftovers":null.
  deep.details =
      h::OperationDetails::deep_cleanup({h::CleanupOperationDetails{{"rule"}, 5, {action}}, {}});
  std::string deep_text = text(deep, &h::write_operation_record);
  // releasedBytes was set to 4 on this record, so it appears as a number here instead of the null
  // seen for the large-file record.
  EXPECT_NE(deep_text.find(R"("releasedBytes":4,)"), std::string::npos);
  EXPECT_NE(
      deep_text.find(
          R"("details":{"type":"deepCleanup","payload":{"cleanup":{"selectedRuleIds":["rule"],)"
          R"("expectedBytes":5,"actions":[{"ruleId":"rule","actionKind":"delete","status":"partial",)"
          R"("reasonCode":"itemsSkipped","bytesExpected":5,"releasedBytes":4,"affectedItemCount":3,)"
          R"("failedItemCount":1,"runningProcesses":["p"]}]},"applicationLeftovers":null}}})"),
      std::string::npos)
      << deep_text;

  // Positional fields: the empty braces for version, publisher and installer kind write null,
  // while the empty fourth-from-last member sits before componentIds and is not named on the wire.
  h::ApplicationUninstallApplicationDetails app{true,
                                                "plan",
                                                "id",
                                                "Name",
                                                "ident",
                                                {},
                                                {},
                                                h::ApplicationPlatform::WindowsRegistry,
                                                {},
                                                {"c"},
                                                {{"c",
                                                  h::ApplicationComponentKind::Cache,
                                                  h::ApplicationUninstallActionStatus::Completed,
                                                  {},
                                                  1,
                                                  1}}};
  h::OperationRecord uninstall;
  uninstall.category = h::OperationCategory::ApplicationUninstall;
  // restartRequired true on the application and false on the batch are written as two separate
  // keys, so the batch value is not derived from its applications here.
  uninstall.details = h::OperationDetails::application_uninstall({"b", {app}, false});
  std::string uninstall_text = text(uninstall, &h::write_operation_record);
  EXPECT_NE(
      uninstall_text.find(
          R"("payload":{"batchId":"b","applications":[{"restartRequired":true,"planId":"plan",)"
          R"("applicationId":"id","applicationName":"Name","applicationIdentifier":"ident",)"
          R"("applicationVersion":null,"applicationPublisher":null,"applicationPlatform":"windowsRegistry",)"
          R"("installerKind":null,"componentIds":["c"],"actions":[{"componentId":"c","kind":"cache",)"
          R"("status":"completed","reason":null,"expectedBytes":1,"releasedBytes":1}]}],"restartRequired":false}})"),
      std::string::npos)
      << uninstall_text;
  // An empty record list writes just [].
  EXPECT_EQ(text(std::vector<h::OperationRecord>{}, &h::write_operation_record_list), "[]");
}

} // namespace
