/*
 * Checks the text form of CoreError, which prints code, quoted diagnostic and reason in that
 * order, with an absent reason shown as None and a present one as Some(...).
 */
#include "core/shared/error.hpp"

#include <gtest/gtest.h>

using namespace quillvane_core::shared;

TEST(CoreError, DebugFormNamesFieldsInOrder) {
  EXPECT_EQ(
      core_error_debug(CoreError::cancelled()),
      "CoreError { code: OperationCancelled, diagnostic: \"operation cancelled\", reason: None }");
  const CoreError busy{CoreErrorCode::OperationBusy, "x", CoreErrorReason::ItemChanged};
  EXPECT_EQ(core_error_debug(busy),
            "CoreError { code: OperationBusy, diagnostic: \"x\", reason: Some(ItemChanged) }");
}
