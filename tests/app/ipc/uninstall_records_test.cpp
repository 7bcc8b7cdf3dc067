// Golden texts of the uninstall records, and the readers of the plan that
// travels out to the front end and back.
#include "app/ipc/uninstall_records.hpp"
#include "core/applications/uninstall/plan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib;
namespace u = quillvane_core::applications::uninstall;
using Value = ipc::json::Value;

// Wraps to_text so each golden reads as text(value, writer).
template <class T, class W> std::string text(const T& value, W write) {
  return ipc::json::to_text(value, write);
}

// A 64-character fingerprint used as the snapshot fingerprint of the single plan item in every
// sealed batch below.
const std::string kFingerprint(64, 'a');

// Seals one item, with the largest 64-bit expected byte count, into a plan for application-1 at
// revision rev-1, then seals that plan into a batch at the same revision. EXPECT is used instead
// of ASSERT because gtest ASSERT macros need a void function. Any failure message from sealing is
// printed.
u::ApplicationUninstallBatchPlan sealed_batch() {
  std::vector<u::ApplicationUninstallPlanItem> items{{"component-000000000000000000000002",
                                                      u::ApplicationComponentKind::NativeInstaller,
                                                      18446744073709551615ull, 1, kFingerprint}};
  auto plan = u::seal_uninstall_plan("application-1", "rev-1", items);
  EXPECT_TRUE(plan.value) << plan.message;
  auto batch = u::seal_uninstall_batch("rev-1", {*plan.value});
  EXPECT_TRUE(batch.value) << batch.message;
  return *batch.value;
}

// Every key of the catalog and of each candidate must be written, with unset optionals as null and
// unset lists as [], so the front end never has to test for a missing key.
TEST(UninstallRecords, CatalogGoldenWritesEveryKeyWithNulls) {
  u::ApplicationUninstallCatalog catalog;
  catalog.scannedAtMs = 9;
  catalog.inventoryComplete = true;
  u::ApplicationUninstallCatalogEntry bare;
  bare.applicationId = "application-b";
  bare.primaryIdentifier = "Bare";
  bare.name = "Bare";
  // 2^53 + 1 cannot be held exactly by a double, so the golden checks the writer emits
  // 9007199254740993 digit for digit.
  bare.estimatedBytes = 9007199254740993ull; // above 2^53
  bare.totalBytes = 9007199254740993ull;
  u::ApplicationUninstallCatalogEntry full;
  full.applicationId = "application-a";
  full.primaryIdentifier = "{P}";
  // Each source identity pairs a source kind with its identifier, written as
  // {"source":...,"identifier":...}.
  full.sourceIdentities = {{u::ApplicationSourceKind::WindowsMsi, "{P}"}};
  full.name = "App";
  full.version = "1.0";
  full.publisher = "Maker";
  full.lastUsedAtMs = 5;
  full.installedAtMs = 4;
  full.installerKind = u::ApplicationInstallerKind::WindowsMsi;
  full.executionMode = u::UninstallExecutionMode::Silent;
  full.capability = u::ApplicationUninstallReadiness::RequiresElevation;
  full.applicationPath = "C:\\App";
  full.possibleRelatedPaths = {"C:\\Data"};
  full.iconPath = "C:\\App\\a.ico";
  full.runningProcesses = {"a.exe"};
  full.totalBytes = 3;
  full.defaultSelectedBytes = 3;
  // Positional component: id, kind, risk, a null path, bytes 3, file count 1, defaultSelected
  // true.
  full.components = {{"component-c", u::ApplicationComponentKind::NativeInstaller,
                      u::ApplicationComponentRisk::Required, std::nullopt, 3, 1, true}};
  // The bare entry shows the defaults: platform "windowsRegistry", capability "viewOnly",
  // recordState "installed" and defaultSelectedBytes 0. The full entry never sets estimatedBytes,
  // so it writes 0.
  catalog.candidates = {full, bare};
  catalog.readyCount = 1;
  catalog.blockedCount = 1;
  EXPECT_EQ(
      text(catalog, &ipc::write_application_uninstall_catalog),
      R"({"schemaVersion":8,"scannedAtMs":9,"supported":true,"executionSupported":true,)"
      R"("inventoryComplete":true,"catalogRevision":null,"candidates":[{"applicationId":"application-a",)"
      R"("primaryIdentifier":"{P}","sourceIdentities":[{"source":"windowsMsi","identifier":"{P}"}],)"
      R"("name":"App","version":"1.0","publisher":"Maker","estimatedBytes":0,"lastUsedAtMs":5,)"
      R"("installedAtMs":4,"platform":"windowsRegistry","installerKind":"windowsMsi","executionMode":"silent",)"
      R"("capability":"requiresElevation","recordState":"installed","applicationPath":"C:\\App",)"
      R"("possibleRelatedPaths":["C:\\Data"],"iconPath":"C:\\App\\a.ico","runningProcesses":["a.exe"],)"
      R"("totalBytes":3,"defaultSelectedBytes":3,"associatedDataComplete":false,"components":[{)"
      R"("componentId":"component-c","kind":"nativeInstaller","risk":"required","path":null,"bytes":3,)"
      R"("fileCount":1,"defaultSelected":true}]},{"applicationId":"application-b","primaryIdentifier":"Bare",)"
      R"("sourceIdentities":[],"name":"Bare","version":null,"publisher":null,"estimatedBytes":9007199254740993,)"
      R"("lastUsedAtMs":null,"installedAtMs":null,"platform":"windowsRegistry","installerKind":null,)"
      R"("executionMode":null,"capability":"viewOnly","recordState":"installed","applicationPath":null,)"
      R"("possibleRelatedPaths":[],"iconPath":null,"runningProcesses":[],"totalBytes":9007199254740993,)"
      R"("defaultSelectedBytes":0,"associatedDataComplete":false,"components":[]}],"readyCount":1,)"
      R"("blockedCount":1,"hiddenCount":0,"relatedDirectoryCount":0,"relatedPathScanElapsedMs":0,"elapsedMs":0})");
}

TEST(UninstallRecords, BatchResultAndProgressGolden) {
  u::ApplicationUninstallResult result;
  result.planId = "plan";
  result.applicationId = "application-a";
  result.expectedBytes = 3;
  result.failedItemCount = 1;
  result.dryRun = false;
  // Two actions: a failed native installer step with a reason, and a previewed cache step whose
  // std::nullopt reason writes null.
  result.actions = {{"component-c", u::ApplicationComponentKind::NativeInstaller,
                     u::ApplicationUninstallActionStatus::Failed,
                     u::ApplicationUninstallFailureReason::NativeInstallerFailed, 3, 0},
                    {"component-d", u::ApplicationComponentKind::Cache,
                     u::ApplicationUninstallActionStatus::Previewed, std::nullopt, 1, 0}};
  u::ApplicationUninstallBatchPreparation preparation;
  preparation.plan = sealed_batch();
  // The third argument shows up as "dryRun":true in the preview, while the wrapped result keeps
  // its own dryRun false. The preview's expectedBytes matches the sealed plan's
  // 18446744073709551615, not the result's 3.
  preparation.preview = u::summarize_uninstall_batch(preparation.plan, {result}, true);
  const auto written = text(preparation, &ipc::write_application_uninstall_batch_preparation);
  // Only the text from "preview": onward is compared, because the plan part carries values
  // produced by sealing. The generated batch id is spliced into the expected text from the plan
  // itself.
  const auto preview = written.substr(written.find(R"("preview":)"));
  EXPECT_EQ(
      preview,
      R"("preview":{"batchId":")" + preparation.plan.batchId +
          R"(","expectedBytes":18446744073709551615,"previewedBytes":0,"releasedBytes":0,)"
          R"("selectedApplicationCount":1,"previewedApplicationCount":0,"affectedApplicationCount":0,)"
          R"("failedApplicationCount":1,"previewedItemCount":0,"affectedItemCount":0,"failedItemCount":1,)"
          R"("releasedBytesIsEstimate":false,"restartRequired":false,"dryRun":true,"results":[{)"
          R"("planId":"plan","applicationId":"application-a","applicationName":null,"expectedBytes":3,)"
          R"("previewedBytes":0,"releasedBytes":0,"previewedItemCount":0,"affectedItemCount":0,)"
          R"("failedItemCount":1,"releasedBytesIsEstimate":false,"restartRequired":false,"dryRun":false,)"
          R"("actions":[{"componentId":"component-c","kind":"nativeInstaller","status":"failed",)"
          R"("reason":"nativeInstallerFailed","expectedBytes":3,"releasedBytes":0},{"componentId":)"
          R"("component-d","kind":"cache","status":"previewed","reason":null,"expectedBytes":1,)"
          R"("releasedBytes":0}],"historySaved":false}]}})");

  // The progress golden pins unset counters as 0, such as affectedApplicationCount and
  // releasedBytes, next to the one cancelled application listed as completed.
  u::ApplicationUninstallExecutionProgress progress;
  progress.stage = u::ApplicationUninstallExecutionStage::Uninstalling;
  progress.currentApplicationId = "application-a";
  progress.completedApplications = {
      {"application-0", u::ApplicationUninstallApplicationStatus::Cancelled, 0}};
  progress.completedApplicationCount = 1;
  progress.totalApplicationCount = 2;
  progress.elapsedMs = 12;
  EXPECT_EQ(
      text(progress, &ipc::write_application_uninstall_execution_progress),
      R"({"stage":"uninstalling","currentApplicationId":"application-a",)"
      R"("completedApplications":[{"applicationId":"application-0","status":"cancelled",)"
      R"("releasedBytes":0}],"completedApplicationCount":1,"totalApplicationCount":2,)"
      R"("affectedApplicationCount":0,"failedApplicationCount":0,"releasedBytes":0,"elapsedMs":12})");
}

// A plan written out and read back must compare equal to the sealed original.
// verify_uninstall_batch_plan yields a value that tests false when the plan still verifies, so the
// seal survives the round trip through text.
TEST(UninstallRecords, WrittenPlanReadsBackEqualAndStillVerifies) {
  const auto batch = sealed_batch();
  auto json = Value::parse(text(batch, &ipc::write_application_uninstall_batch_plan));
  auto read = ipc::read_application_uninstall_batch_plan(json);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, batch);
  EXPECT_FALSE(u::verify_uninstall_batch_plan(*read));
}

// Every case starts from a fresh copy of the good plan text, so one edit never leaks into the
// next. Errors are matched by substring, pinning only the start of each message.
TEST(UninstallRecords, PlanReadersRefuseExtraMissingAndMistypedMembers) {
  const auto batch = sealed_batch();
  const auto good = Value::parse(text(batch, &ipc::write_application_uninstall_batch_plan));
  struct Case {
    const char* name;
    void (*edit)(Value&);
    const char* error;
  };
  // schemaVersion must be an integer, so both the string "1" and the float 1.0 are a type error.
  // Kind words are case sensitive, and a kind given as a map must name exactly one variant mapped
  // to null.
  const Case cases[] = {
      {"extra key in the batch", [](Value& v) { v["note"] = 1; }, "unknown field `note`"},
      {"extra key in a plan", [](Value& v) { v["plans"][0]["note"] = 1; },
       "unknown field `note`, expected one of `schemaVersion`, `planId`"},
      {"extra key in an item", [](Value& v) { v["plans"][0]["items"][0]["note"] = 1; },
       "unknown field `note`, expected one of `componentId`, `kind`"},
      {"missing key in the batch", [](Value& v) { v.erase("createdAtMs"); },
       "missing field `createdAtMs`"},
      {"missing key in an item",
       [](Value& v) { v["plans"][0]["items"][0].erase("expectedFileCount"); },
       "missing field `expectedFileCount`"},
      {"schema version as text", [](Value& v) { v["schemaVersion"] = "1"; }, "invalid type"},
      {"schema version as 1.0", [](Value& v) { v["schemaVersion"] = 1.0; }, "invalid type"},
      {"negative bytes", [](Value& v) { v["expectedBytes"] = -1; }, "invalid value"},
      {"revision as a number", [](Value& v) { v["plans"][0]["catalogRevision"] = 7; },
       "invalid type"},
      {"kind with a capital", [](Value& v) { v["plans"][0]["items"][0]["kind"] = "Cache"; },
       "unknown variant `Cache`, expected one of `applicationBinary`, `nativeInstaller`"},
      {"kind as an empty map",
       [](Value& v) { v["plans"][0]["items"][0]["kind"] = Value::object(); }, "invalid value"},
      {"kind as a map to 1",
       [](Value& v) {
         // A map naming a variant must map it to null, so the value 1 here is a type error rather
         // than a bad value.
         v["plans"][0]["items"][0]["kind"] = Value{{"cache", 1}};
       },
       "invalid type"},
      {"kind as a map of two words",
       [](Value& v) {
         // Two keys cannot name a single variant, so this is refused as an invalid value.
         v["plans"][0]["items"][0]["kind"] = Value{{"cache", nullptr}, {"logs", nullptr}};
       },
       "invalid value"},
  };
  for (const auto& c : cases) {
    Value edited = good;
    c.edit(edited);
    auto read = ipc::read_application_uninstall_batch_plan(edited);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
  }
}

// The item array must have five elements in member order. Here kind uses the map form with one key
// mapped to null, which reads the same as the bare word.
TEST(UninstallRecords, PlanItemKindAndArrayForms) {
  const auto fp = Value(kFingerprint);
  auto item = ipc::read_application_uninstall_plan_item(
      Value::array({"component-x", Value{{"cache", nullptr}}, 5, 1, fp}));
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->kind, u::ApplicationComponentKind::Cache);
  EXPECT_EQ(item->expectedBytes, 5u);

  // A four-element array fails on length before any member is checked, even though the plain
  // "cache" word would be a valid kind.
  auto short_form =
      ipc::read_application_uninstall_plan_item(Value::array({"component-x", "cache", 5, 1}));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(),
            "invalid length 4, expected struct ApplicationUninstallPlanItem with 5 elements");
  auto long_form = ipc::read_application_uninstall_plan_item(
      Value::array({"component-x", "cache", 5, 1, fp, 0}));
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error(), "invalid length 6, expected fewer elements in array");
}

// An empty selection list and a selection with no component ids both read successfully. An unknown
// key is refused with a message naming the two accepted keys.
TEST(UninstallRecords, SelectionsReadEmptyListsAndRefuseUnknownKeys) {
  auto empty = ipc::read_application_uninstall_batch_selections(Value::array());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto no_components = ipc::read_application_uninstall_batch_selections(
      Value::parse(R"([{"applicationId":"a","componentIds":[]}])"));
  ASSERT_TRUE(no_components) << no_components.error();
  EXPECT_TRUE((*no_components)[0].componentIds.empty());
  auto extra = ipc::read_application_uninstall_batch_selections(
      Value::parse(R"([{"applicationId":"a","componentIds":[],"x":1}])"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "unknown field `x`, expected `applicationId` or `componentIds`");
  // The top level must be an array, so an empty object is refused. Its exact message is not pinned
  // here.
  auto not_a_list = ipc::read_application_uninstall_batch_selections(Value::object());
  EXPECT_FALSE(not_a_list);
}

} // namespace
