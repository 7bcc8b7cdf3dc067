#pragma once
// The cleanup execution: one operation of kind cleanup that trusts nothing the
// front end saw. It checks the request, rebuilds the validated catalog,
// applicability and the scan plan, measures the rules that need it (every rule
// of a dry run, every rule with a source selection), runs the declarative
// rules and then the special cleaners with live progress, and files one
// deep-cleanup history record under the caller's operation id.
//
// A cancel while validating fails the call before anything is deleted; a
// cancel while cleaning turns every rule not yet started into a cancelled
// action and the call answers normally.
//
// Threading: runs wholly on the calling (blocking-pool) thread; the cancel
// command reaches it through the operation's token.
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/models.hpp"
#include "core/shared/error.hpp"

#include <string>

namespace quillvane_core::cleanup {

shared::CoreResult<CleanupExecutionResult>
run_cleanup_execution(CleanupRequest request, std::string deep_cleanup_operation_id,
                      ExecutionProgressEmitter emitter);

} // namespace quillvane_core::cleanup
