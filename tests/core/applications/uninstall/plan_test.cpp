// Uninstall plans and batches: the checks with their messages, the digests
// that make a changed plan fail, and the totals of a batch result.
#include "core/applications/uninstall/plan.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace quillvane_core::applications::uninstall;

// Sixty-four lowercase hex characters: the item checks reject a fingerprint one character shorter
// and accept sixty-four uppercase ones, so this length is what makes these items pass.
const std::string kFingerprint(64, 'a');

// Defaults to the native installer kind, which counts as the one primary component, and always
// records one expected file, so a single default item is a valid plan on its own.
ApplicationUninstallPlanItem
item(std::string id, ApplicationComponentKind kind = ApplicationComponentKind::NativeInstaller,
     std::uint64_t bytes = 100) {
  return {std::move(id), kind, bytes, 1, kFingerprint};
}

// The items are passed in descending id order so tests can see that sealing sorts them; the plan's
// expected bytes are the cache's 1 plus `bytes`, so 101 by default.
ApplicationUninstallPlan sealed_plan(std::string application, std::string revision = "rev-1",
                                     std::uint64_t bytes = 100) {
  auto planned =
      seal_uninstall_plan(application, revision,
                          {item("component-b", ApplicationComponentKind::Cache, 1),
                           item("component-a", ApplicationComponentKind::NativeInstaller, bytes)});
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void; a failed
  // seal is reported here with its message before the value is read.
  EXPECT_TRUE(planned.value) << planned.message;
  return *planned.value;
}

// The plans go in as b then a, both sealed with "rev-1" to match the batch revision; each carries
// 101 bytes, so the batch expects 202.
ApplicationUninstallBatchPlan sealed_batch() {
  auto batch =
      seal_uninstall_batch("rev-1", {sealed_plan("application-b"), sealed_plan("application-a")});
  EXPECT_TRUE(batch.value) << batch.message;
  return *batch.value;
}

// Two components, listed out of id order: component-1 is the native installer with 7 bytes and 1
// file, component-0 is a cache with 5 bytes and 3 files, so a plan of both expects 12 bytes.
ApplicationUninstallInspection inspection() {
  ApplicationUninstallInspection found;
  found.applicationId = "application-x";
  found.catalogRevision = "rev-1";
  found.components = {{"component-1", kFingerprint, std::nullopt, 7, 1, true,
                       ApplicationComponentRisk::Required,
                       ApplicationComponentKind::NativeInstaller},
                      {"component-0", kFingerprint, std::nullopt, 5, 3, false,
                       ApplicationComponentRisk::Rebuildable, ApplicationComponentKind::Cache}};
  return found;
}

// Sealing sorts plans by application id and items by component id, and each id is its prefix plus
// the first 16 characters of the matching hash.
TEST(UninstallPlan, SealedPlansAndBatchesVerifyAndSortTheirLists) {
  const auto batch = sealed_batch();
  EXPECT_FALSE(verify_uninstall_batch_plan(batch));
  EXPECT_EQ(batch.plans[0].applicationId, "application-a");
  EXPECT_EQ(batch.plans[0].items[0].componentId, "component-a");
  // 1 byte from the cache item plus 100 from the native item.
  EXPECT_EQ(batch.plans[0].expectedBytes, 101u);
  EXPECT_EQ(batch.expectedBytes, 202u);
  EXPECT_EQ(batch.batchId, "application-uninstall-batch-" + batch.batchHash.substr(0, 16));
  EXPECT_EQ(batch.plans[0].planId,
            "application-uninstall-plan-" + batch.plans[0].planHash.substr(0, 16));

  // Swapping plans and items without resealing still verifies, so verification computes its
  // digests over sorted copies and does not depend on stored order.
  auto reordered = batch;
  std::swap(reordered.plans[0], reordered.plans[1]);
  std::swap(reordered.plans[0].items[0], reordered.plans[0].items[1]);
  EXPECT_FALSE(verify_uninstall_batch_plan(reordered)) << "the digests sort their own copies";
}

// The plan holds max and 1; a sum that wrapped would give 0, so the total stays at the maximum,
// and verification recomputes the same saturated value.
TEST(UninstallPlan, SumsSaturate) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const auto plan = sealed_plan("application-a", "rev-1", max);
  EXPECT_EQ(plan.expectedBytes, max);
  EXPECT_FALSE(verify_uninstall_plan(plan));
}

// Each case changes one field of a freshly copied valid batch; changes inside a plan report the
// plan failure, changes to batch fields the batch failure, and schema, duplicate, blank and empty
// cases report their own messages.
TEST(UninstallPlan, ChangedPlansAndBatchesFailVerification) {
  const auto batch = sealed_batch();
  const std::string plan_failure = "application uninstall plan integrity validation failed";
  const std::string batch_failure = "application uninstall batch plan integrity validation failed";
  struct Case {
    const char* what;
    // A plain function pointer is enough because every change below is a captureless lambda, which
    // converts to one.
    void (*change)(ApplicationUninstallBatchPlan&);
    std::string message;
  };
  // "duplicate plans" copies a whole valid plan, so its digests still match and only the duplicate
  // check catches it; "blank application" uses an ideographic space, which must count as blank
  // just like an ASCII one.
  const Case cases[] = {
      {"item bytes", [](auto& b) { b.plans[0].items[0].expectedBytes += 1; }, plan_failure},
      {"item fingerprint",
       [](auto& b) { b.plans[0].items[0].expectedSnapshotFingerprint[0] = 'b'; }, plan_failure},
      {"item file count", [](auto& b) { b.plans[1].items[1].expectedFileCount = 9; }, plan_failure},
      {"item kind", [](auto& b) { b.plans[0].items[1].kind = ApplicationComponentKind::Logs; },
       plan_failure},
      {"plan id", [](auto& b) { b.plans[0].planId.back() ^= 1; }, plan_failure},
      // The hashes themselves: the ids are cut from the digests, so only the
      // comparison with the stored hash sees these.
      {"plan hash", [](auto& b) { b.plans[1].planHash.back() ^= 1; }, plan_failure},
      {"batch hash", [](auto& b) { b.batchHash.back() ^= 1; }, batch_failure},
      {"plan time", [](auto& b) { b.plans[0].createdAtMs += 1; }, plan_failure},
      {"batch id", [](auto& b) { b.batchId.back() ^= 1; }, batch_failure},
      {"batch bytes", [](auto& b) { b.expectedBytes += 1; }, batch_failure},
      {"batch time", [](auto& b) { b.createdAtMs += 1; }, batch_failure},
      {"batch schema", [](auto& b) { b.schemaVersion = 2; },
       "unsupported application uninstall batch plan schema version: 2"},
      {"plan schema", [](auto& b) { b.plans[0].schemaVersion = 1; },
       "unsupported application uninstall plan schema version: 1"},
      {"revision of one plan", [](auto& b) { b.plans[1].catalogRevision = "rev-2"; }, plan_failure},
      {"duplicate plans", [](auto& b) { b.plans[1] = b.plans[0]; },
       "application uninstall batch contains duplicate applications"},
      {"blank revision", [](auto& b) { b.catalogRevision = " "; },
       "application uninstall batch catalog revision is invalid"},
      {"no plans", [](auto& b) { b.plans.clear(); },
       "application uninstall batch contains no applications"},
      {"blank application", [](auto& b) { b.plans[0].applicationId = "\u3000"; },
       "application uninstall plan identity is incomplete"},
  };
  // A fresh copy per case keeps one change from leaking into the next case.
  for (const auto& c : cases) {
    auto changed = batch;
    c.change(changed);
    EXPECT_EQ(verify_uninstall_batch_plan(changed), c.message) << c.what;
  }
}

// Each plan is valid alone, but sealing a batch rejects plans whose revisions differ from each
// other.
TEST(UninstallPlan, BatchOfPlansWithTwoRevisions) {
  auto planned = seal_uninstall_batch(
      "rev-1", {sealed_plan("application-a"), sealed_plan("application-b", "rev-2")});
  EXPECT_EQ(planned.message, "application uninstall batch contains inconsistent catalog revisions");
}

// The limits traced here: 33 components fail, so at most 32; "component-" plus 118 characters (128
// in total) passes while 119 fails; ids without the "component-" prefix or with nothing after
// "component" fail; an uppercase fingerprint passes.
TEST(UninstallPlan, ItemChecks) {
  using Items = std::vector<ApplicationUninstallPlanItem>;
  const auto cache = ApplicationComponentKind::Cache;
  const auto binary = ApplicationComponentKind::ApplicationBinary;
  // All 33 items are native installers, so they also break the one-primary rule; the count message
  // is the one expected, so the count is checked first.
  Items too_many;
  for (int i = 0; i < 33; ++i)
    too_many.push_back(item("component-" + std::to_string(100 + i)));
  auto short_fingerprint = item("component-a");
  short_fingerprint.expectedSnapshotFingerprint.pop_back();
  auto upper_fingerprint = item("component-a");
  upper_fingerprint.expectedSnapshotFingerprint = std::string(64, 'F');
  // The duplicate case differs only in kind, so duplicates are found by component id alone; native
  // installer plus application binary fails as two primaries, and a cache alone fails as none.
  const std::pair<Items, std::optional<std::string>> cases[] = {
      {{}, "application uninstall plan contains no components"},
      {too_many, "application uninstall plan contains too many components"},
      {{item("component-a"), item("component-a", cache)},
       "application uninstall plan contains duplicate components"},
      {{item("component")}, "application uninstall plan contains incomplete component evidence"},
      {{item("thing-abcdefgh")},
       "application uninstall plan contains incomplete component evidence"},
      {{item("component-" + std::string(119, 'x'))},
       "application uninstall plan contains incomplete component evidence"},
      {{short_fingerprint}, "application uninstall plan contains incomplete component evidence"},
      {{item("component-a", cache)},
       "application uninstall plan must contain exactly one primary component"},
      {{item("component-a"), item("component-b", binary)},
       "application uninstall plan must contain exactly one primary component"},
      {{upper_fingerprint}, std::nullopt},
      {{item("component-" + std::string(118, 'x'))}, std::nullopt},
  };
  for (const auto& [items, message] : cases) {
    // The expected message, or "sound", labels which case failed.
    EXPECT_EQ(validate_uninstall_plan_items(items), message) << (message ? *message : "sound");
  }
  // Sealing checks the plan's own fields too: a whitespace-only application id and a 513-character
  // revision are both rejected.
  EXPECT_EQ(seal_uninstall_plan(" ", "rev", {item("component-a")}).message,
            "application uninstall plan application identifier is invalid");
  EXPECT_EQ(
      seal_uninstall_plan("application-a", std::string(513, 'r'), {item("component-a")}).message,
      "application uninstall plan catalog revision is invalid");
}

// At most 128 applications per batch; ids and component ids with leading or trailing spaces, empty
// ones, an empty component list and a repeated component are all rejected with one shared message.
TEST(UninstallPlan, SelectionChecks) {
  using Selections = std::vector<ApplicationUninstallBatchSelection>;
  const std::string invalid = "application uninstall batch selection is invalid";
  // The ids application-0 through application-128 are all distinct, so only the count can fail.
  Selections many(129);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = {"application-" + std::to_string(i), {"component-a"}};
  // The first 128 selections: exactly at the limit, which passes.
  Selections limit(many.begin(), many.begin() + 128);
  const std::pair<Selections, std::optional<std::string>> cases[] = {
      {{}, "application uninstall batch contains no applications"},
      {many, "application uninstall batch contains too many applications"},
      {limit, std::nullopt},
      {{{"application-a", {"component-a"}}, {" application-a", {"component-a"}}}, invalid},
      {{{"application-a ", {"component-a"}}}, invalid},
      {{{"", {"component-a"}}}, invalid},
      {{{"application-a", {}}}, invalid},
      {{{"application-a", {"component-a", "component-a"}}}, invalid},
      {{{"application-a", {"component-a "}}}, invalid},
      {{{"application-a", {""}}}, invalid},
  };
  for (const auto& [selections, message] : cases) {
    EXPECT_EQ(validate_uninstall_selections(selections), message) << selections.size();
  }
}

// The plan takes bytes and file counts from the inspection, so component-0 sorts first with its 3
// files, and the total is 7 + 5 = 12.
TEST(UninstallPlan, PlanningOneApplicationFromItsInspection) {
  auto planned = plan_application_uninstall(inspection(), {"component-1", "component-0"});
  ASSERT_TRUE(planned.value) << planned.message;
  EXPECT_EQ(planned.value->items[0].componentId, "component-0");
  EXPECT_EQ(planned.value->items[0].expectedFileCount, 3u);
  EXPECT_EQ(planned.value->expectedBytes, 12u);
  EXPECT_FALSE(verify_uninstall_plan(*planned.value));

  // Needing elevation does not block planning.
  auto elevated = inspection();
  elevated.capability = ApplicationUninstallReadiness::RequiresElevation;
  EXPECT_TRUE(plan_application_uninstall(elevated, {"component-1"}).value);

  // None of these 33 ids exist in the inspection, yet the count message is expected, so the count
  // is checked before each component is looked up.
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i)
    many.push_back("component-x" + std::to_string(i));
  auto old = inspection();
  old.schemaVersion = 2;
  EXPECT_EQ(plan_application_uninstall(old, {"component-1"}).message,
            "unsupported application uninstall inspection schema version: 2");
  EXPECT_EQ(plan_application_uninstall(inspection(), many).message,
            "application uninstall plan contains too many components");
  EXPECT_EQ(plan_application_uninstall(inspection(), {"component-9"}).message,
            "application uninstall component is unavailable: component-9");
  // Selecting only the cache leaves no primary component.
  EXPECT_EQ(plan_application_uninstall(inspection(), {"component-0"}).message,
            "application uninstall plan must contain exactly one primary component");
  // Each of these three readiness states gets the same refusal.
  for (const auto readiness :
       {ApplicationUninstallReadiness::ViewOnly, ApplicationUninstallReadiness::ApplicationRunning,
        ApplicationUninstallReadiness::ProtectedApplication}) {
    auto blocked = inspection();
    blocked.capability = readiness;
    EXPECT_EQ(plan_application_uninstall(blocked, {"component-1"}).message,
              "application is not ready for uninstall planning");
  }
}

// An empty result list gives zero counts but still copies the batch's expected bytes; results are
// counted per application, so one failed and two affected make three selected.
TEST(UninstallBatchSummary, TotalsFollowTheResults) {
  ApplicationUninstallBatchPlan batch;
  batch.batchId = "application-uninstall-batch-x";
  batch.expectedBytes = 9;
  // The true passed here does not lead to a restart or an estimate; only the results set those.
  const auto empty = summarize_uninstall_batch(batch, {}, true);
  // The counts are unsigned, so this sum is zero only when all three are zero.
  EXPECT_EQ(empty.selectedApplicationCount + empty.failedItemCount + empty.releasedBytes, 0u);
  EXPECT_FALSE(empty.restartRequired || empty.releasedBytesIsEstimate);
  EXPECT_EQ(empty.expectedBytes, 9u);

  ApplicationUninstallResult failed;
  failed.failedItemCount = 2;
  ApplicationUninstallResult done;
  done.affectedItemCount = 1;
  // With `more` also at max, a wrapping sum would come out as max - 1, so this expects the
  // saturated maximum.
  done.releasedBytes = std::numeric_limits<std::uint64_t>::max();
  done.restartRequired = true;
  ApplicationUninstallResult more = done;
  more.restartRequired = false;
  more.releasedBytesIsEstimate = true;
  // The restart flag comes only from `done` and the estimate flag only from `more`; the summary
  // sets each if any result has it, and dryRun comes from the last argument.
  const auto total = summarize_uninstall_batch(batch, {failed, done, more}, false);
  EXPECT_EQ(total.selectedApplicationCount, 3u);
  EXPECT_EQ(total.failedApplicationCount, 1u);
  EXPECT_EQ(total.previewedApplicationCount, 0u);
  EXPECT_EQ(total.affectedApplicationCount, 2u);
  EXPECT_EQ(total.failedItemCount, 2u);
  EXPECT_EQ(total.releasedBytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(total.restartRequired && total.releasedBytesIsEstimate);
  EXPECT_FALSE(total.dryRun);
}

// Each enum value maps to a fixed lowerCamel word.
TEST(UninstallWords, WritersTakeTheTable) {
  EXPECT_EQ(word(ApplicationUninstallFailureReason::PermanentDeleteFailed),
            "permanentDeleteFailed");
  EXPECT_EQ(word(ApplicationComponentKind::WebData), "webData");
  EXPECT_EQ(word(ApplicationSourceKind::Chocolatey), "chocolatey");
}

} // namespace
