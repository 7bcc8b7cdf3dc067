/*
 * Checks the history document's JSON reader and writer: serialize_history_document must reproduce
 * a golden text byte for byte, and parse_history_document must read it back to an equal document.
 * The record builders make one record per details kind. The *_record_json helpers wrap a payload
 * in an otherwise fixed record, so each refusal case differs from valid text by one key or value.
 * The cases pin which keys may be missing, which legacy words are still read, where unknown keys
 * are skipped and which inputs make the whole document unreadable.
 */
#include "core/history/models.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace quillvane_core::history;

namespace {

OperationRecord file_record() {
  OperationRecord r;
  r.operationId = "op-1";
  r.category = OperationCategory::LargeFileCleanup;
  r.startedAtMs = 1000;
  r.finishedAtMs = 2000;
  r.outcome = OperationOutcome::CompletedWithWarnings;
  r.selectedItemCount = 2;
  r.affectedItemCount = 1;
  r.expectedBytes = 30;
  r.releasedBytes = 10;
  r.failedItemCount = 1;
  FileCleanupOperationDetails d;
  d.items = {{"/data/a \"q\"\\b\tc\x01/é.bin", FileCleanupHistoryStatus::Failed},
             {"/data/b", FileCleanupHistoryStatus::Deleted}};
  r.details = OperationDetails::large_file_cleanup(d);
  return r;
}

// Released bytes left empty are written as null, and the largest uint64 as expected bytes is
// written as its full integer. The leftover action leaves identifier and name at their defaults,
// which the golden text shows as empty strings.
OperationRecord deep_record() {
  OperationRecord r;
  r.operationId = "deep";
  r.category = OperationCategory::DeepCleanup;
  r.dryRun = true;
  r.releasedBytes = std::nullopt;
  r.releasedBytesIsEstimate = true;
  DeepCleanupOperationDetails d;
  CleanupOperationDetails c;
  c.selectedRuleIds = {"r1"};
  c.expectedBytes = std::numeric_limits<std::uint64_t>::max();
  CleanupActionResult a;
  a.ruleId = "r1";
  a.actionKind = CleanupActionKind::Command;
  a.status = CleanupActionStatus::Blocked;
  a.reasonCode = CleanupReasonCode::RunningProcesses;
  a.runningProcesses = {"app"};
  c.actions = {a};
  d.cleanup = c;
  ApplicationLeftoverOperationDetails l;
  ApplicationLeftoverActionResult la;
  la.candidateId = "c1";
  la.status = ApplicationLeftoverActionStatus::Failed;
  la.reason = ApplicationLeftoverFailureReason::PermanentDeleteFailed;
  la.expectedBytes = 5;
  l.actions = {la};
  d.applicationLeftovers = l;
  r.details = OperationDetails::deep_cleanup(d);
  return r;
}

// Sets restartRequired on the operation but not on the application, so the golden text shows true
// at payload level and false inside the application. Version, publisher and installer kind stay
// unset and are written as null.
OperationRecord uninstall_record() {
  OperationRecord r;
  r.operationId = "u";
  r.category = OperationCategory::ApplicationUninstall;
  r.selectedItemCount = 1;
  ApplicationUninstallOperationDetails d;
  d.batchId = "b";
  ApplicationUninstallApplicationDetails app;
  app.planId = "p";
  app.applicationId = "id";
  app.applicationName = "Name";
  app.applicationIdentifier = "ident";
  app.applicationPlatform = ApplicationPlatform::WindowsRegistry;
  ApplicationUninstallActionResult act;
  act.componentId = "cmp";
  act.kind = ApplicationComponentKind::Cache;
  act.status = ApplicationUninstallActionStatus::Completed;
  act.expectedBytes = 7;
  act.releasedBytes = 7;
  app.actions = {act};
  d.applications = {app};
  d.restartRequired = true;
  r.details = OperationDetails::application_uninstall(d);
  return r;
}

// Expected writer output: two-space indentation, keys in the fixed order shown, every field
// written even when defaulted, document schema 3 and record schema 2, and no trailing newline. Key
// names differ between objects as written: cleanup actions use bytesExpected, while leftover and
// uninstall actions use expectedBytes.
const char* const kGolden = R"({
  "schemaVersion": 3,
  "records": [
    {
      "schemaVersion": 2,
      "operationId": "op-1",
      "category": "largeFileCleanup",
      "startedAtMs": 1000,
      "finishedAtMs": 2000,
      "outcome": "completedWithWarnings",
      "dryRun": false,
      "selectedItemCount": 2,
      "affectedItemCount": 1,
      "expectedBytes": 30,
      "releasedBytes": 10,
      "releasedBytesIsEstimate": false,
      "failedItemCount": 1,
      "details": {
        "type": "largeFileCleanup",
        "payload": {
          "items": [
            {
              "path": "/data/a \"q\"\\b\tc\u0001/é.bin",
              "status": "failed"
            },
            {
              "path": "/data/b",
              "status": "deleted"
            }
          ],
          "omittedItemCount": 0
        }
      }
    },
    {
      "schemaVersion": 2,
      "operationId": "deep",
      "category": "deepCleanup",
      "startedAtMs": 0,
      "finishedAtMs": 0,
      "outcome": "completed",
      "dryRun": true,
      "selectedItemCount": 0,
      "affectedItemCount": 0,
      "expectedBytes": 0,
      "releasedBytes": null,
      "releasedBytesIsEstimate": true,
      "failedItemCount": 0,
      "details": {
        "type": "deepCleanup",
        "payload": {
          "cleanup": {
            "selectedRuleIds": [
              "r1"
            ],
            "expectedBytes": 18446744073709551615,
            "actions": [
              {
                "ruleId": "r1",
                "actionKind": "command",
                "status": "blocked",
                "reasonCode": "runningProcesses",
                "bytesExpected": 0,
                "releasedBytes": 0,
                "affectedItemCount": 0,
                "failedItemCount": 0,
                "runningProcesses": [
                  "app"
                ]
              }
            ]
          },
          "applicationLeftovers": {
            "candidateIds": [],
            "expectedBytes": 0,
            "actions": [
              {
                "candidateId": "c1",
                "applicationIdentifier": "",
                "applicationName": "",
                "status": "failed",
                "reason": "permanentDeleteFailed",
                "expectedBytes": 5,
                "releasedBytes": 0
              }
            ]
          }
        }
      }
    },
    {
      "schemaVersion": 2,
      "operationId": "u",
      "category": "applicationUninstall",
      "startedAtMs": 0,
      "finishedAtMs": 0,
      "outcome": "completed",
      "dryRun": false,
      "selectedItemCount": 1,
      "affectedItemCount": 0,
      "expectedBytes": 0,
      "releasedBytes": null,
      "releasedBytesIsEstimate": false,
      "failedItemCount": 0,
      "details": {
        "type": "applicationUninstall",
        "payload": {
          "batchId": "b",
          "applications": [
            {
              "restartRequired": false,
              "planId": "p",
              "applicationId": "id",
              "applicationName": "Name",
              "applicationIdentifier": "ident",
              "applicationVersion": null,
              "applicationPublisher": null,
              "applicationPlatform": "windowsRegistry",
              "installerKind": null,
              "componentIds": [],
              "actions": [
                {
                  "componentId": "cmp",
                  "kind": "cache",
                  "status": "completed",
                  "reason": null,
                  "expectedBytes": 7,
                  "releasedBytes": 7
                }
              ]
            }
          ],
          "restartRequired": true
        }
      }
    }
  ]
})";

// Marks the current test failed when writing returns no value, but still returns an empty string
// so the test carries on to its other checks.
std::string serialize(const HistoryDocument& doc) {
  auto bytes = serialize_history_document(doc);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

// A document holding one record whose text is given; `inner` replaces the
// record object.
std::string document_with_record(const std::string& record) {
  // The record text is pasted in verbatim, so malformed record text stays malformed for the
  // refusal cases.
  return R"({"schemaVersion": 3, "records": [)" + record + "]}";
}

// extra goes after failedItemCount and before details, so it must begin with a comma; tests use it
// to add a repeated key or an unknown value to the record.
std::string file_record_json(const std::string& payload, const std::string& extra = "") {
  return R"({"schemaVersion": 2, "operationId": "x", "category": "largeFileCleanup",
    "startedAtMs": 1, "finishedAtMs": 2, "outcome": "completed", "dryRun": false,
    "selectedItemCount": 0, "affectedItemCount": 0, "expectedBytes": 0, "releasedBytes": 0,
    "releasedBytesIsEstimate": false, "failedItemCount": 0)" +
         extra + R"(, "details": {"type": "largeFileCleanup", "payload": )" + payload + "}}";
}

// Same fixed record fields as file_record_json, with the deep-cleanup category and envelope type;
// only the payload varies.
std::string deep_record_json(const std::string& payload) {
  return R"({"schemaVersion": 2, "operationId": "x", "category": "deepCleanup",
    "startedAtMs": 1, "finishedAtMs": 2, "outcome": "completed", "dryRun": false,
    "selectedItemCount": 0, "affectedItemCount": 0, "expectedBytes": 0, "releasedBytes": 0,
    "releasedBytesIsEstimate": false, "failedItemCount": 0,
    "details": {"type": "deepCleanup", "payload": )" +
         payload + "}}";
}

std::string uninstall_record_json(const std::string& payload) {
  return R"({"schemaVersion": 2, "operationId": "x", "category": "applicationUninstall",
    "startedAtMs": 1, "finishedAtMs": 2, "outcome": "completed", "dryRun": false,
    "selectedItemCount": 0, "affectedItemCount": 0, "expectedBytes": 0, "releasedBytes": 0,
    "releasedBytesIsEstimate": false, "failedItemCount": 0,
    "details": {"type": "applicationUninstall", "payload": )" +
         payload + "}}";
}

// A valid application object whose ACTIONS marker with_actions replaces; replacing it with an
// empty string gives an empty actions array.
const std::string kApp = R"({"restartRequired": false, "planId": "p", "applicationId": "a",
  "applicationName": "n", "applicationIdentifier": "i", "applicationPlatform": "macosBundle",
  "componentIds": [], "actions": [ACTIONS]})";

// 7 is the length of ACTIONS, and only the first marker is replaced; if the marker were absent,
// find would return npos and replace would throw.
std::string with_actions(std::string app, const std::string& actions) {
  app.replace(app.find("ACTIONS"), 7, actions);
  return app;
}

} // namespace

// The empty records array is written inline as [] and the text ends without a newline; reading it
// back keeps schema version 3.
TEST(HistoryModels, EmptyDocumentIsFourLinesAndReadsBack) {
  const std::string bytes = serialize(HistoryDocument{3, {}});
  EXPECT_EQ(bytes, "{\n  \"schemaVersion\": 3,\n  \"records\": []\n}");
  auto doc = parse_history_document(bytes);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(doc->records.empty());
  EXPECT_EQ(doc->schemaVersion, 3u);
}

// Reserializing the parsed document must give the same bytes, so reading and writing agree on
// every field these three records use.
TEST(HistoryModels, GoldenDocumentByteForByteAndRoundTrip) {
  HistoryDocument doc{3, {file_record(), deep_record(), uninstall_record()}};
  const std::string bytes = serialize(doc);
  EXPECT_EQ(bytes, kGolden);
  auto back = parse_history_document(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(serialize(*back), bytes);
}

// The details envelope may hold payload before type and may carry unknown keys with nested values;
// both texts must parse to equal records.
TEST(HistoryModels, PayloadBeforeTypeReadsTheSame) {
  const std::string normal = document_with_record(deep_record_json(R"({"cleanup": null})"));
  std::string swapped = normal;
  // The searched text must match deep_record_json's spacing exactly, or find returns npos and
  // replace throws.
  swapped.replace(swapped.find(R"("type": "deepCleanup", "payload": {"cleanup": null})"),
                  std::string(R"("type": "deepCleanup", "payload": {"cleanup": null})").size(),
                  R"("payload": {"cleanup": null}, "extra": [1, {"a": 2}], "type": "deepCleanup")");
  auto a = parse_history_document(normal);
  auto b = parse_history_document(swapped);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
}

TEST(HistoryModels, OptionalAndUnknownKeysAndLegacyWords) {
  // releasedBytes missing reads as null; unknown keys in records are dropped;
  // runningProcesses and reasonCode missing read as empty / none;
  // "moveToTrashFailed" reads as permanentDeleteFailed.
  std::string record = deep_record_json(
      R"({"cleanup": {"selectedRuleIds": [], "expectedBytes": 1, "zz": {"deep": [null]},
          "actions": [{"ruleId": "r", "actionKind": "delete", "status": "partial",
             "bytesExpected": 1, "releasedBytes": 1, "affectedItemCount": 1,
             "failedItemCount": 0}]},
          "applicationLeftovers": {"candidateIds": ["c"], "expectedBytes": 0, "actions": [
             {"candidateId": "c", "applicationIdentifier": "", "applicationName": "",
              "status": "failed", "reason": "moveToTrashFailed", "expectedBytes": 0,
              "releasedBytes": 0, "size": 3}]}})");
  // The first match is the record-level releasedBytes, which precedes details, so this removes
  // that key and puts an unknown nested value in its place; the payload's releasedBytes keys stay.
  record.replace(record.find(R"("releasedBytes": 0,)"),
                 std::string(R"("releasedBytes": 0,)").size(),
                 R"("unknownKey": {"x": [1.5, -2, null]},)");
  auto doc = parse_history_document(document_with_record(record));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const OperationRecord& r = doc->records.at(0);
  EXPECT_FALSE(r.releasedBytes.has_value());
  const auto* deep = r.details.deep_cleanup_details();
  ASSERT_NE(deep, nullptr);
  EXPECT_FALSE(deep->cleanup->actions[0].reasonCode.has_value());
  EXPECT_TRUE(deep->cleanup->actions[0].runningProcesses.empty());
  EXPECT_EQ(deep->applicationLeftovers->actions[0].reason,
            ApplicationLeftoverFailureReason::PermanentDeleteFailed);
  // Writing back fills the missing optionals explicitly and uses the current word for the legacy
  // reason, and the dropped unknown keys do not come back.
  const std::string again = serialize(*doc);
  EXPECT_NE(again.find("\"releasedBytes\": null"), std::string::npos);
  EXPECT_NE(again.find("\"runningProcesses\": []"), std::string::npos);
  EXPECT_NE(again.find("\"reason\": \"permanentDeleteFailed\""), std::string::npos);
  EXPECT_EQ(again.find("unknownKey"), std::string::npos);
  EXPECT_EQ(again.find("zz"), std::string::npos);

  // Uninstall records: missing optionals read as none; "moveToTrashFailed" too.
  auto un = parse_history_document(document_with_record(uninstall_record_json(
      R"({"batchId": "b", "x": 1, "x": 2, "restartRequired": false, "applications": [)" +
      with_actions(kApp, R"({"componentId": "c", "kind": "logs", "status": "failed",
         "reason": "moveToTrashFailed", "expectedBytes": 18446744073709551615,
         "releasedBytes": 0})") +
      "]}")));
  // This payload repeats the unknown key x and still parses, and 18446744073709551615, the largest
  // uint64, reads back exactly.
  ASSERT_TRUE(un.has_value()) << un.error();
  const auto& app = un->records[0].details.application_uninstall_details()->applications[0];
  EXPECT_FALSE(app.applicationVersion.has_value());
  EXPECT_FALSE(app.installerKind.has_value());
  EXPECT_EQ(app.actions[0].reason, ApplicationUninstallFailureReason::PermanentDeleteFailed);
  EXPECT_EQ(app.actions[0].expectedBytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(HistoryModels, WhitespaceAfterTheDocumentIsAllowedAnythingElseIsNot) {
  // Only spaces, tabs, CR and LF may follow the document; a second value, a stray letter or
  // comment text is refused, as are empty and truncated input.
  const std::string empty = serialize(HistoryDocument{3, {}});
  EXPECT_TRUE(parse_history_document(empty + "\n\r\n\t  \n").has_value());
  EXPECT_FALSE(parse_history_document(empty + "{}").has_value());
  EXPECT_FALSE(parse_history_document(empty + "x").has_value());
  EXPECT_FALSE(parse_history_document(empty + "// c").has_value());
  EXPECT_FALSE(parse_history_document("{").has_value());
  EXPECT_FALSE(parse_history_document("").has_value());
  // Versions are the service's to judge.
  EXPECT_TRUE(parse_history_document(R"({"schemaVersion": 4, "records": []})").has_value());
}

// Every entry must make the whole document unreadable.
TEST(HistoryModels, StrictReaderRefusals) {
  // A valid baseline built from the same helpers, so each case below fails because of its single
  // change and not because of the template.
  const std::string file_ok_payload = R"({"items": [{"path": "/p", "status": "deleted"}],
                                          "omittedItemCount": 0})";
  ASSERT_TRUE(parse_history_document(document_with_record(file_record_json(file_ok_payload))));

  // Counts refuse negatives, -0, fractions, exponents, strings and 2^64, while schemaVersion
  // refuses 4294967296 and so must fit 32 bits. Words must match case and spelling exactly, and
  // repeating a key is refused in every object these cases try, including the unknown size key in
  // a file item.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"document unknown key", R"({"schemaVersion": 3, "records": [], "extra": 1})"},
      {"document repeated key", R"({"schemaVersion": 3, "schemaVersion": 3, "records": []})"},
      {"document missing records", R"({"schemaVersion": 3})"},
      {"document version as string", R"({"schemaVersion": "3", "records": []})"},
      {"document version beyond 32 bits", R"({"schemaVersion": 4294967296, "records": []})"},
      {"document is an array", R"([])"},
      {"status capitalised",
       document_with_record(file_record_json(R"({"items": [{"path": "/p", "status": "Deleted"}],
                                               "omittedItemCount": 0})"))},
      {"status unknown word",
       document_with_record(file_record_json(R"({"items": [{"path": "/p", "status": "removed"}],
                                               "omittedItemCount": 0})"))},
      {"status as object", document_with_record(file_record_json(R"({"items": [{"path": "/p",
          "status": {"deleted": null}}], "omittedItemCount": 0})"))},
      {"status missing", document_with_record(file_record_json(R"({"items": [{"path": "/p"}],
                                               "omittedItemCount": 0})"))},
      {"path null",
       document_with_record(file_record_json(R"({"items": [{"path": null, "status": "failed"}],
                                               "omittedItemCount": 0})"))},
      {"item unknown key repeated",
       document_with_record(file_record_json(R"({"items": [{"path": "/p", "status": "failed",
          "size": 1, "size": 2}], "omittedItemCount": 0})"))},
      {"omitted negative",
       document_with_record(file_record_json(R"({"items": [], "omittedItemCount": -1})"))},
      {"omitted minus zero",
       document_with_record(file_record_json(R"({"items": [], "omittedItemCount": -0})"))},
      {"omitted fraction",
       document_with_record(file_record_json(R"({"items": [], "omittedItemCount": 1.5})"))},
      {"omitted exponent",
       document_with_record(file_record_json(R"({"items": [], "omittedItemCount": 1e3})"))},
      {"omitted string",
       document_with_record(file_record_json(R"({"items": [], "omittedItemCount": "7"})"))},
      {"omitted beyond 64 bits",
       document_with_record(
           file_record_json(R"({"items": [], "omittedItemCount": 18446744073709551616})"))},
      {"record repeated key",
       document_with_record(file_record_json(file_ok_payload, R"(, "dryRun": true)"))},
      {"record missing key", document_with_record(R"({"schemaVersion": 2})")},
      {"category in another case", document_with_record([&] {
         // The first quoted largeFileCleanup is the category; 18 is the length of that quoted
         // word.
         std::string r = file_record_json(file_ok_payload);
         r.replace(r.find("\"largeFileCleanup\""), 18, "\"LargeFileCleanup\"");
         return r;
       }())},
      {"unknown type word", document_with_record([&] {
         std::string r = file_record_json(file_ok_payload);
         // rfind hits the envelope type instead, so the category stays valid and only the details
         // type becomes unknown.
         r.replace(r.rfind("\"largeFileCleanup\""), 18, "\"otherCleanup\"");
         return r;
       }())},
      {"envelope repeated type", document_with_record([&] {
         std::string r = file_record_json(file_ok_payload);
         // 6 is the length of the quoted type key; the replacement writes that key twice in the
         // envelope.
         r.replace(r.find("\"type\""), 6, R"("type": "largeFileCleanup", "type")");
         return r;
       }())},
      {"envelope missing payload", document_with_record([&] {
         std::string r = file_record_json(file_ok_payload);
         // Renaming payload leaves the envelope with type and an unknown key only.
         r.replace(r.find("\"payload\""), 9, "\"payloads\"");
         return r;
       }())},
      {"running processes null",
       document_with_record(deep_record_json(R"({"cleanup": {"selectedRuleIds": [],
          "expectedBytes": 0, "actions": [{"ruleId": "r", "actionKind": "delete",
          "status": "completed", "bytesExpected": 0, "releasedBytes": 0,
          "affectedItemCount": 0, "failedItemCount": 0, "runningProcesses": null}]}})"))},
      {"action kind capitalised",
       document_with_record(deep_record_json(R"({"cleanup": {"selectedRuleIds": [],
          "expectedBytes": 0, "actions": [{"ruleId": "r", "actionKind": "Delete",
          "status": "completed", "bytesExpected": 0, "releasedBytes": 0,
          "affectedItemCount": 0, "failedItemCount": 0}]}})"))},
      {"cleanup given twice",
       document_with_record(deep_record_json(R"({"cleanup": null, "cleanup": null})"))},
      {"leftovers missing actions",
       document_with_record(deep_record_json(
           R"({"applicationLeftovers": {"candidateIds": [], "expectedBytes": 0}})"))},
      {"leftover name null",
       document_with_record(deep_record_json(R"({"applicationLeftovers": {"candidateIds": [],
          "expectedBytes": 0, "actions": [{"candidateId": "c", "applicationIdentifier": "",
          "applicationName": null, "status": "failed", "expectedBytes": 0,
          "releasedBytes": 0}]}})"))},
      {"leftover empty reason word",
       document_with_record(deep_record_json(R"({"applicationLeftovers": {"candidateIds": [],
          "expectedBytes": 0, "actions": [{"candidateId": "c", "applicationIdentifier": "",
          "applicationName": "", "status": "failed", "reason": "", "expectedBytes": 0,
          "releasedBytes": 0}]}})"))},
      {"uninstall app without restartRequired",
       document_with_record(
           uninstall_record_json(R"({"batchId": "b", "restartRequired": false, "applications": [)" +
                                 [] {
                                   std::string a = with_actions(kApp, "");
                                   // 26 is the length of the restartRequired entry with its comma
                                   // and space; removing it from the application leaves the
                                   // payload-level key in place.
                                   a.replace(a.find(R"("restartRequired": false, )"), 26, "");
                                   return a;
                                 }() +
                                 "]}"))},
      {"uninstall platform null",
       document_with_record(
           uninstall_record_json(R"({"batchId": "b", "restartRequired": false, "applications": [)" +
                                 [] {
                                   std::string a = with_actions(kApp, "");
                                   // 13 is the length of the quoted macosBundle; the platform
                                   // becomes null, which is refused, although version and
                                   // publisher accept null as the golden text shows.
                                   a.replace(a.find(R"("macosBundle")"), 13, "null");
                                   return a;
                                 }() +
                                 "]}"))},
      {"uninstall installer kind case",
       document_with_record(
           uninstall_record_json(R"({"batchId": "b", "restartRequired": false, "applications": [)" +
                                 [] {
                                   std::string a = with_actions(kApp, "");
                                   // 14 is the length of the quoted componentIds key; the
                                   // installer kind goes in before it with a word whose letter
                                   // case doesn't match.
                                   a.replace(a.find(R"("componentIds")"), 14,
                                             R"("installerKind": "windowsMSI", "componentIds")");
                                   return a;
                                 }() +
                                 "]}"))},
      {"uninstall batch id twice",
       document_with_record(uninstall_record_json(
           R"({"batchId": "b", "batchId": "c", "restartRequired": false, "applications": []})"))},
      {"uninstall bytes as string",
       document_with_record(uninstall_record_json(
           R"({"batchId": "b", "restartRequired": false, "applications": [)" +
           with_actions(kApp, R"({"componentId": "c", "kind": "logs", "status": "failed",
              "expectedBytes": "1", "releasedBytes": 0})") +
           "]}"))},
      {"invalid UTF-8 in a string",
       document_with_record(file_record_json("{\"items\": [{\"path\": \"/\xff\", \"status\": "
                                             "\"failed\"}], \"omittedItemCount\": 0}"))},
  };
  // Each case must fail and must carry a non-empty message, so no refusal is silent.
  for (const auto& [name, text] : cases) {
    auto doc = parse_history_document(text);
    EXPECT_FALSE(doc.has_value()) << name;
    if (!doc) {
      EXPECT_FALSE(doc.error().empty()) << name;
    }
  }
}

TEST(HistoryModels, ErrorsNameTheKeyOrWord) {
  auto missing = parse_history_document(document_with_record(
      file_record_json(R"({"items": [{"path": "/p"}], "omittedItemCount": 0})")));
  ASSERT_FALSE(missing.has_value());
  // A missing key is named in the error with its quotes.
  EXPECT_NE(missing.error().find("\"status\""), std::string::npos) << missing.error();

  auto word = parse_history_document(document_with_record(uninstall_record_json(
      R"({"batchId": "b", "restartRequired": false, "applications": [)" +
      with_actions(kApp, R"({"componentId": "c", "kind": "logs", "status": "failed",
         "reason": "gone", "expectedBytes": 1, "releasedBytes": 0})") +
      "]}")));
  ASSERT_FALSE(word.has_value());
  // An unknown word is quoted in the error, followed by the accepted words as this exact
  // comma-separated list, which includes the legacy moveToTrashFailed.
  EXPECT_NE(word.error().find("\"gone\""), std::string::npos) << word.error();
  EXPECT_NE(word.error().find(
                R"("externalUninstallerContinuing", "moveToTrashFailed", "permanentDeleteFailed")"),
            std::string::npos)
      << word.error();
}

TEST(HistoryModels, DeeplyNestedUnknownValueIsRefusedWithoutCrashing) {
  // 100000 nested arrays under an unknown record key: unknown record keys are otherwise skipped,
  // but this one must give an ordinary error result instead of ending the process.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto doc = parse_history_document(document_with_record(
      file_record_json(R"({"items": [], "omittedItemCount": 0})", R"(, "junk": )" + deep)));
  EXPECT_FALSE(doc.has_value());
}

TEST(HistoryModels, InvalidUtf8TextIsWrittenReadably) {
  OperationRecord r = file_record();
  // Invalid UTF-8 in a path is still written so the document parses, unlike input text, where it
  // is refused. Each bad byte comes back as U+FFFD, so "/x/\xff\xfe" returns as two replacement
  // characters and the original bytes are lost.
  r.details = OperationDetails::large_file_cleanup(
      {{{"/x/\xff\xfe", FileCleanupHistoryStatus::Deleted}}, 0});
  const std::string bytes = serialize(HistoryDocument{3, {r}});
  auto back = parse_history_document(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->records[0].details.file_cleanup_details()->items[0].path, "/x/\uFFFD\uFFFD");
}
