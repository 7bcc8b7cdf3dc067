// The leftover service: the unsupported scan's inventory check, the reviewed
// entries' checks, the sealed plan, and the refusal every execution ends in.
#include "core/applications/leftovers/service.hpp"
#include "core/shared/operation.hpp"
#include "platform/support/blake3.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/storage_sandbox.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace {

using namespace quillvane_core::applications::leftovers;
namespace catalog = quillvane_core::applications::catalog;
namespace contracts = quillvane_platform::contracts;
namespace shared = quillvane_core::shared;
using Item = ApplicationLeftoverPlanItem;

// Builds an InventorySource whose revision callback returns the given revisions in order, where a
// nullopt entry makes that call fail with "no revision". Its capture callback returns an empty
// SystemInventory with only applications_complete set from `complete`.
catalog::InventorySource inventory(std::deque<std::optional<std::string>> revisions,
                                   bool complete) {
  // The queue sits behind a shared_ptr so that every copy of the std::function shares one deque,
  // and each pop is seen by the next call.
  auto queue = std::make_shared<std::deque<std::optional<std::string>>>(std::move(revisions));
  catalog::InventorySource source;
  source.revision =
      [queue](const std::function<bool()>&) -> quillvane_platform::PlatformResult<std::string> {
    auto next = queue->front();
    // The last entry is never popped, so every call after the list runs out keeps returning it
    // instead of reading an empty deque. For example, {r} answers r on every call.
    if (queue->size() > 1) queue->pop_front();
    if (!next) return std::unexpected(quillvane_platform::PlatformError{"no revision"});
    return *next;
  };
  source.capture = [complete](const std::function<bool()>&)
      -> quillvane_platform::PlatformResult<contracts::SystemInventory> {
    contracts::SystemInventory s;
    s.applications_complete = complete;
    return s;
  };
  return source;
}

TEST(LeftoverScan, IsUnsupportedAndTellsWhetherTheInventoryHeld) {
  struct Case {
    std::deque<std::optional<std::string>> revisions;
    bool complete;
    bool expected;
  };
  // The inventory counts as held only in the first case. In the other cases a later read yields s
  // instead of r, or the first revision read fails, or the capture reports an incomplete
  // application list.
  const Case cases[] = {
      {{std::string("r")}, true, true},
      {{std::string("r"), std::string("r"), std::string("s")}, true, false},
      {{std::nullopt, std::string("r")}, true, false},
      {{std::string("r")}, false, false},
  };
  for (const auto& c : cases) {
    // Clearing the cache before each case stops an inventory cached by an earlier case from
    // answering in place of this case's source.
    catalog::clear_inventory_cache();
    quillvane_test::LogCapture logs;
    const auto result = scan_windows_leftovers(inventory(c.revisions, c.complete));
    EXPECT_EQ(result.inventoryComplete, c.expected);
    EXPECT_FALSE(result.supported);
    EXPECT_EQ(result.schemaVersion, 2u);
    EXPECT_TRUE(result.candidates.empty());
    // Summing the three counters checks in one comparison that all of them are zero.
    EXPECT_EQ(result.totalBytes + result.totalFileCount + result.skippedCount, 0u);
    ASSERT_EQ(logs.events("application_leftover_scan_finished").size(), 1u);
    // The expected text stops at elapsed_ms= because the timing differs from run to run.
    EXPECT_TRUE(logs.contains(std::string("application_leftover_scan_finished supported=false "
                                          "inventory_complete=") +
                              (c.expected ? "true" : "false") +
                              " access_limited=false candidate_count=0 total_bytes=0 "
                              "skipped_count=0 elapsed_ms="));
  }
  // Cleared again so that later tests do not start with the inventory this test cached.
  catalog::clear_inventory_cache();
}

TEST(LeftoverPlan, DigestSortingAndVerification) {
  // The items are given out of id order. Their second fields add up to the plan's expectedBytes: 5
  // + 7 = 12.
  const std::vector<Item> items{{"b", 5, 1, "fb"}, {"a", 7, 2, "fa"}};
  const auto plan = build_leftover_plan(items, 1000);
  EXPECT_EQ(plan.candidates[0].candidateId, "a");
  EXPECT_EQ(plan.expectedBytes, 12u);
  EXPECT_EQ(plan.schemaVersion, 1u);
  // The plan id is the fixed prefix followed by the first 16 hex characters of the plan hash.
  EXPECT_EQ(plan.planId, "application-leftover-plan-" + plan.planHash.substr(0, 16));
  // The digest's byte stream: domain, time, total, then each entry.
  const auto le = [](std::uint64_t v) {
    // Writes v as 8 little-endian bytes. For example, 1000 = 0x3E8 becomes E8 03 00 00 00 00 00
    // 00.
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i)
      b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // The entries are hashed in sorted order, "a" before "b". Each entry contributes its id, its two
  // numbers and its last string, and strings go in raw, with no length prefix or separator.
  EXPECT_EQ(plan.planHash,
            quillvane_platform::support::digest_hex(quillvane_platform::support::blake3(
                "quillvane-application-leftover-plan-v1" + le(1000) + le(12) + "a" + le(7) + le(2) +
                "fa" + "b" + le(5) + le(1) + "fb")));
  // Reversing the input gives the same hash because the entries are sorted before they are hashed.
  EXPECT_EQ(build_leftover_plan({items[1], items[0]}, 1000).planHash, plan.planHash);
  // verify_leftover_plan returns no value for a plan it accepts, and a message for a plan it
  // refuses.
  EXPECT_FALSE(verify_leftover_plan(plan));

  const auto refused = [&](auto change) {
    auto copy = plan;
    change(copy);
    // Each probe edits its own copy of the sealed plan. It yields "" if the edited plan is still
    // accepted.
    return verify_leftover_plan(copy).value_or("");
  };
  const std::string integrity = "application leftover plan integrity validation failed";
  EXPECT_EQ(refused([](auto& p) { p.schemaVersion = 2; }),
            "unsupported application leftover plan schema version: 2");
  // An empty candidate list is caught before the hash would be compared.
  EXPECT_EQ(refused([](auto& p) { p.candidates.clear(); }),
            "application leftover plan contains no candidates");
  // Renaming the second entry to "a" makes a duplicate, and the duplicate message comes before any
  // integrity check.
  EXPECT_EQ(refused([](auto& p) { p.candidates[1].candidateId = "a"; }),
            "application leftover plan contains duplicate candidates");
  EXPECT_EQ(refused([](auto& p) { p.candidates[0].expectedBytes += 1; }), integrity);
  EXPECT_EQ(refused([](auto& p) { p.expectedBytes += 1; }), integrity);
  // Index 30 lies inside the 16-character hex suffix, which follows the 26-character prefix.
  // Flipping its low bit changes the id without touching the hash.
  EXPECT_EQ(refused([](auto& p) { p.planId[30] ^= 1; }), integrity);
  // The creation time is part of the hashed stream, so even a one-millisecond shift breaks the
  // seal.
  EXPECT_EQ(refused([](auto& p) { p.createdAtMs += 1; }), integrity);
}

TEST(LeftoverExecution, ChecksEntriesThenEndsAsIncompleteWithoutHistory) {
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  struct Case {
    std::vector<Item> items;
    std::string operation_id;
    shared::CoreError error;
  };
  // Zero in the third field, an empty id and an empty last string each count as an invalid
  // reviewed candidate. The last case passes every entry and id check and still ends with the
  // incomplete-inventory refusal.
  const Case cases[] = {
      {{},
       "op",
       shared::CoreError::operation_failed("application leftover plan contains no candidates")},
      {{{"a", 1, 1, "f"}, {"a", 2, 1, "g"}},
       "op",
       shared::CoreError::operation_failed(
           "application leftover plan contains duplicate candidates")},
      {{{"a", 1, 0, "f"}},
       "op",
       shared::CoreError::operation_failed(
           "application leftover plan contains an invalid reviewed candidate")},
      {{{"", 1, 1, "f"}},
       "op",
       shared::CoreError::operation_failed(
           "application leftover plan contains an invalid reviewed candidate")},
      {{{"a", 1, 1, ""}},
       "op",
       shared::CoreError::operation_failed(
           "application leftover plan contains an invalid reviewed candidate")},
      {{{"a", 1, 1, "f"}},
       " \t",
       shared::CoreError::invalid_input("deep cleanup operation id must not be empty")},
      {{{"a", 1, 1, "f"}},
       "op",
       shared::CoreError::operation_failed("application leftover inventory is incomplete")},
  };
  // Dry runs and real runs must give the same error for each case.
  for (bool dry_run : {true, false}) {
    for (const auto& c : cases) {
      const auto result = execute_leftovers(c.items, dry_run, c.operation_id);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // No operation is left running.
  EXPECT_TRUE(shared::begin_operation(shared::OperationKind::Cleanup));
}

TEST(LeftoverExecution, ABusyCoordinatorPassesThroughAndBlankIdsBeginNothing) {
  ASSERT_TRUE(quillvane_test::configure_sandbox_storage());
  // Holding an Applications operation makes the coordinator busy for the leftover scan and
  // execution that follow.
  auto held = shared::begin_operation(shared::OperationKind::Applications);
  ASSERT_TRUE(held);
  EXPECT_EQ(scan_leftovers().error().code, shared::CoreErrorCode::OperationBusy);
  EXPECT_EQ(execute_leftovers({{"a", 1, 1, "f"}}, true, "op").error().code,
            shared::CoreErrorCode::OperationBusy);
  // The id check comes before the operation: busy or not, it answers InvalidInput.
  EXPECT_EQ(execute_leftovers({{"a", 1, 1, "f"}}, true, "").error().code,
            shared::CoreErrorCode::InvalidInput);
  // The leftover cancel does not reach a scan's kind.
  shared::cancel_application_leftover_cleanup();
  // The held operation's token stays uncancelled after the leftover cancel call.
  EXPECT_FALSE(held->token().is_cancelled());
}

} // namespace
