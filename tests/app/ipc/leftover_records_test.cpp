// Golden texts of the application-leftover records on the wire, and the
// reader of the reviewed entries.
#include "app/ipc/leftover_records.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillvane_lib;
namespace l = quillvane_core::applications::leftovers;
namespace h = quillvane_core::history;
using Value = ipc::json::Value;

// Only five fields are set, so the golden also pins what every unset field of the scan result
// writes by default. Examples are supported false, accessLimited false, zero totals and an empty
// candidates array. schemaVersion is written as 2 even though the test never sets it.
TEST(LeftoverRecords, ScanResultGolden) {
  l::ApplicationLeftoverScanResult r;
  r.scannedAtMs = 5;
  r.inventoryComplete = true;
  r.elapsedMs = 2;
  EXPECT_EQ(ipc::json::to_text(r, &ipc::write_application_leftover_scan_result),
            R"({"schemaVersion":2,"scannedAtMs":5,"supported":false,"inventoryComplete":true,)"
            R"("accessLimited":false,"candidates":[],"totalBytes":0,"totalFileCount":0,)"
            R"("skippedCount":0,"elapsedMs":2})");
  // The candidate part is matched with find rather than compared whole, since the surrounding
  // record was already pinned above. modifiedAtMs is never set and writes null, while confidence
  // comes out as "high" and defaultSelected as false without being assigned.
  l::ApplicationLeftoverCandidate c;
  c.candidateId = "c1";
  c.applicationIdentifier = "com.x";
  c.applicationName = "X";
  c.source = l::ApplicationLeftoverSource::WebData;
  c.path = "/p";
  c.bytes = 3;
  c.fileCount = 1;
  // The evidence array keeps the order given here, and each enum word is written in lower camel
  // case, such as InstalledOwnerAbsent becoming "installedOwnerAbsent".
  c.evidence = {l::ApplicationLeftoverEvidence::InstalledOwnerAbsent,
                l::ApplicationLeftoverEvidence::FilesystemSnapshotComplete};
  c.snapshotFingerprint = "ff";
  r.candidates = {c};
  const auto text = ipc::json::to_text(r, &ipc::write_application_leftover_scan_result);
  EXPECT_NE(text.find(R"("candidates":[{"candidateId":"c1","applicationIdentifier":"com.x",)"
                      R"("applicationName":"X","source":"webData","path":"/p","bytes":3,)"
                      R"("fileCount":1,"modifiedAtMs":null,"confidence":"high",)"
                      R"("defaultSelected":false,"evidence":["installedOwnerAbsent",)"
                      R"("filesystemSnapshotComplete"],"snapshotFingerprint":"ff"}])"),
            std::string::npos)
      << text;
}

// failedItemCount and dryRun are left unset and must appear as 0 and false in their fixed places
// between affectedItemCount and actions.
TEST(LeftoverRecords, ExecutionResultGolden) {
  l::ApplicationLeftoverExecutionResult r;
  r.planId = "application-leftover-plan-0123456789abcdef";
  r.expectedBytes = 9;
  r.releasedBytes = 9;
  r.affectedItemCount = 1;
  // The brace list fills the action in member order: candidate id, identifier, name, status,
  // reason, expected bytes, released bytes. The std::nullopt reason is written as "reason":null.
  r.actions = {
      {"c1", "com.x", "X", h::ApplicationLeftoverActionStatus::Completed, std::nullopt, 9, 9}};
  r.historySaved = true;
  EXPECT_EQ(ipc::json::to_text(r, &ipc::write_application_leftover_execution_result),
            R"({"planId":"application-leftover-plan-0123456789abcdef","expectedBytes":9,)"
            R"("releasedBytes":9,"affectedItemCount":1,"failedItemCount":0,"dryRun":false,)"
            R"("actions":[{"candidateId":"c1","applicationIdentifier":"com.x",)"
            R"("applicationName":"X","status":"completed","reason":null,"expectedBytes":9,)"
            R"("releasedBytes":9}],"historySaved":true})");
}

// The plan item reader takes either an object with the four named keys or a four-element array in
// the same member order, and both must give the same item.
TEST(LeftoverRecords, PlanItemReaderForms) {
  const auto read = [](const char* text) {
    return ipc::read_application_leftover_plan_item(Value::parse(text));
  };
  const auto object = read(
      R"({"candidateId":"c","expectedBytes":1,"expectedFileCount":2,"expectedSnapshotFingerprint":"f"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (l::ApplicationLeftoverPlanItem{"c", 1, 2, "f"}));
  EXPECT_EQ(*read(R"(["c",1,2,"f"])"), *object);
  struct Case {
    const char* text;
    const char* error;
  };
  // Each case must fail with exactly this message. The messages name the offending field or value
  // and the expected type, so both -1 and 1.5 are refused against u64.
  for (
      const auto& c : {
          Case{
              R"({"candidateId":"c","expectedBytes":1,"expectedFileCount":2,"expectedSnapshotFingerprint":"f","x":0})",
              "unknown field `x`, expected one of `candidateId`, `expectedBytes`, "
              "`expectedFileCount`, `expectedSnapshotFingerprint`"},
          Case{R"({"candidateId":"c","expectedFileCount":2,"expectedSnapshotFingerprint":"f"})",
               "missing field `expectedBytes`"},
          Case{
              R"({"candidateId":"c","expectedBytes":-1,"expectedFileCount":2,"expectedSnapshotFingerprint":"f"})",
              "invalid value: integer `-1`, expected u64"},
          Case{
              R"({"candidateId":"c","expectedBytes":1.5,"expectedFileCount":2,"expectedSnapshotFingerprint":"f"})",
              "invalid type: floating point `1.5`, expected u64"},
          Case{R"(["c",1,2])",
               "invalid length 3, expected struct ApplicationLeftoverPlanItem with 4 elements"},
          Case{R"(["c",1,2,"f",5])", "invalid length 5, expected fewer elements in array"},
      }) {
    const auto result = read(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

} // namespace
