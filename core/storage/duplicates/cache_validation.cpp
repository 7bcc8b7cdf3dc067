/*
 * Captures, for each scan root, either a change-journal token from the platform or the root
 * folder's device and inode, and later validates those tokens in one pass that stops at the first
 * root that is not clean, logging one line for the pass. Validation runs inline through
 * check_root_change_tokens or confirm_root_change_tokens, or on a worker started by
 * spawn_cache_validation. The worker writes its answer into a State shared with the handle, and
 * join_cache_validation turns crashes and errors into a plain "not validated" answer. A handle
 * dropped without joining sets the State's stop flag and waits for the worker, so the worker ends
 * early.
 */
#include "core/storage/duplicates/cache_validation.hpp"

#include "core/storage/duplicates/digests.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/logging.hpp"

#include <pthread.h>
#include <sys/stat.h>

namespace quillvane_core::storage::duplicates {
namespace {

namespace contracts = quillvane_platform::contracts;
using contracts::ChangeValidationStatus;
using quillvane_platform::logging::LogLine;

// Built on first call; function-local static initialisation is thread-safe, so the worker thread
// and the scan thread may both log through it.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::storage::duplicates::cache_validation");
  return kLogger;
}

// The trailing return covers a value outside the three enumerators, which is logged as
// "fresh_end".
std::string_view cache_validation_phase_word(CacheValidationPhase phase) {
  switch (phase) {
  case CacheValidationPhase::ExistingStart: return "existing_start";
  case CacheValidationPhase::ExistingEnd: return "existing_end";
  case CacheValidationPhase::FreshEnd: return "fresh_end";
  }
  return "fresh_end";
}

// stat follows symbolic links, so a root that links to a folder yields the target's identity. A
// root that is now a file fails rather than returning an identity.
std::expected<FileIdentity, std::string> root_identity(const std::filesystem::path& root) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(std::string("the scan root is no longer a directory"));
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// root_count is the number of roots in the pass, not how many were checked before an early stop.
void log_validation(std::uint64_t operation_id, CacheValidationPhase phase, std::string_view status,
                    std::size_t root_count) {
  log().info(LogLine("duplicate_hash_cache_validation")
                 .field("operation_id", operation_id)
                 .field("phase", cache_validation_phase_word(phase))
                 .field("status", status)
                 .field("root_count", root_count));
}

// The status of one root: the journal's answer when it has a token, else
// whether the same folder still stands at the root's path. A failure text, or
// no status at all (nullopt).
std::expected<std::optional<ChangeValidationStatus>, std::string>
validate_one(const RootChangeToken& token, const StopCheck& stop) {
  // Journal path: a platform error becomes the failure text. An empty answer means the journal
  // cannot judge, which the caller logs as "unsupported".
  if (token.token) {
    auto answer = contracts::validate_change_token(token.root, *token.token, stop);
    if (!answer) return std::unexpected(answer.error().message);
    if (!*answer) return std::optional<ChangeValidationStatus>();
    return std::optional<ChangeValidationStatus>((*answer)->status());
  }
  // Without a token the root is clean only when the current device and inode equal the captured
  // ones; a root deleted and recreated under the same path normally gets a new inode and reads
  // Changed.
  auto identity = root_identity(token.root);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return std::optional<ChangeValidationStatus>(*identity == token.root_identity
                                                   ? ChangeValidationStatus::Clean
                                                   : ChangeValidationStatus::Changed);
}

// One pass over the roots; true when every one is clean. Logs the validation
// line or the error line as the phase's.
std::expected<std::optional<std::vector<ChangeValidationStatus>>, std::string>
validate_all(const std::vector<RootChangeToken>& tokens, std::uint64_t operation_id,
             const StopCheck& stop, CacheValidationPhase phase) {
  // Holds only Clean statuses, one per root in token order, because any other status ends the
  // pass.
  std::vector<ChangeValidationStatus> statuses;
  for (const auto& token : tokens) {
    // Stop is asked before and after each root, so a cancel raised during a slow journal query
    // still wins over its answer. Cancellation is the only case returned as an error; every other
    // failure is a nullopt answer.
    if (stop()) return std::unexpected(std::string(shared::kOperationCancelled));
    auto status = validate_one(token, stop);
    if (stop()) return std::unexpected(std::string(shared::kOperationCancelled));
    // A root that cannot be validated is logged with the phase word as its stage and treated like
    // a change: the cache is not trusted, but the scan goes on.
    if (!status) {
      log_duplicate_hash_cache_error(operation_id, cache_validation_phase_word(phase),
                                     status.error());
      return std::optional<std::vector<ChangeValidationStatus>>();
    }
    if (!*status) {
      log_validation(operation_id, phase, "unsupported", tokens.size());
      return std::optional<std::vector<ChangeValidationStatus>>();
    }
    if (**status != ChangeValidationStatus::Clean) {
      log_validation(operation_id, phase, contracts::change_validation_status_word(**status),
                     tokens.size());
      return std::optional<std::vector<ChangeValidationStatus>>();
    }
    statuses.push_back(**status);
  }
  // An empty token list reaches this line at once and counts as clean with no statuses.
  log_validation(operation_id, phase, "clean", tokens.size());
  return std::optional<std::vector<ChangeValidationStatus>>(std::move(statuses));
}

} // namespace

// The failure text goes through the logger's error_digest field rather than as a plain field.
void log_duplicate_hash_cache_error(std::uint64_t operation_id, std::string_view stage,
                                    std::string_view error_text) {
  log().warn(LogLine("duplicate_hash_cache_error")
                 .field("operation_id", operation_id)
                 .field("stage", stage)
                 .error_digest("error_digest", error_text));
}

// Returns nullopt on cancellation, or when any root cannot be identified or its token cannot be
// captured, so the caller gets tokens for every root or for none. Tokens keep the order of roots.
std::optional<std::vector<RootChangeToken>>
capture_root_change_tokens(const std::vector<std::filesystem::path>& roots,
                           const shared::OperationGuard& guard) {
  std::vector<RootChangeToken> tokens;
  for (const auto& root : roots) {
    if (guard.token().is_cancelled()) return std::nullopt;
    auto identity = root_identity(root);
    if (!identity) {
      log_duplicate_hash_cache_error(guard.id(), "capture_token", identity.error());
      return std::nullopt;
    }
    // Three outcomes: an error, an empty optional when there is no journal, or a token. The empty
    // case is logged and kept; it is not a failure.
    auto captured = contracts::capture_change_token(root);
    if (!captured) {
      log_duplicate_hash_cache_error(guard.id(), "capture_token", captured.error().message);
      return std::nullopt;
    }
    if (!*captured) {
      // No journal: the root is held by its identity and each entry by its own facts.
      log().info(LogLine("duplicate_hash_cache_token_unavailable")
                     .field("operation_id", guard.id())
                     .field("reason", "unsupported"));
    }
    // The root identity is always stored, whether or not a journal token exists, so validate_one
    // can fall back to it.
    tokens.push_back(RootChangeToken{root, *captured, *identity});
  }
  return tokens;
}

// Ok(nullopt) means some root was not clean, was unsupported or failed to validate; the only error
// is cancellation.
TokenCheckResult check_root_change_tokens(const std::vector<RootChangeToken>& tokens,
                                          std::uint64_t operation_id, const StopCheck& stop,
                                          CacheValidationPhase phase) {
  auto statuses = validate_all(tokens, operation_id, stop, phase);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  if (!*statuses) return std::optional<ValidatedRootTokens>();
  return std::optional<ValidatedRootTokens>(ValidatedRootTokens{tokens, std::move(**statuses)});
}

// Repeats the same pass over roots that were already validated, with the guard's cancellation as
// the stop check. Answers true only when every root is still clean.
std::expected<bool, std::string> confirm_root_change_tokens(const ValidatedRootTokens& validated,
                                                            const shared::OperationGuard& guard,
                                                            CacheValidationPhase phase) {
  const auto& token = guard.token();
  auto statuses = validate_all(
      validated.root_tokens, guard.id(), [token] { return token.is_cancelled(); }, phase);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  return statuses->has_value();
}

CacheValidationHandle::CacheValidationHandle(std::uint64_t operation_id,
                                             std::shared_ptr<State> state, std::thread thread)
    : operation_id_(operation_id), state_(std::move(state)), thread_(std::move(thread)) {}

// A moved-from handle has a null state_ and does nothing. Otherwise the stop flag makes the
// worker's stop check answer true, and the join waits for it. panicked is read only after the
// join, which orders the read after the worker's write.
CacheValidationHandle::~CacheValidationHandle() {
  if (!state_) return;
  state_->stop.store(true);
  if (thread_.joinable()) {
    thread_.join();
    if (state_->panicked) {
      log_duplicate_hash_cache_error(operation_id_, "drop_validation",
                                     "duplicate cache validation worker panicked");
    }
  }
}

// Returns nullopt when thread creation throws std::system_error; the caller then has no background
// check. The State is shared, so it lives as long as whichever of the handle and the worker ends
// last.
std::optional<CacheValidationHandle> spawn_cache_validation(std::vector<RootChangeToken> tokens,
                                                            const shared::OperationGuard& guard,
                                                            CacheValidationPhase phase) {
  auto state = std::make_shared<CacheValidationHandle::State>();
  const auto& cancel = guard.token();
  const std::uint64_t operation_id = guard.id();
  try {
    // tokens is moved into the worker, so the caller's vector is consumed. cancel is captured by
    // copy, not as a reference into the guard.
    std::thread thread([state, cancel, operation_id, phase, tokens = std::move(tokens)] {
      // The full name is "quillvane-duplicate-cache-validation"; the OS keeps 15 characters.
      pthread_setname_np(pthread_self(), "quillvane-dupli");
      try {
        // The check answers true on either the operation's cancellation or the stop flag that the
        // handle's destructor sets.
        state->result = check_root_change_tokens(
            tokens, operation_id, [&] { return cancel.is_cancelled() || state->stop.load(); },
            phase);
      } catch (...) {
        // Any exception leaves result empty and sets panicked; join treats both as a crashed
        // worker.
        state->panicked = true;
      }
    });
    return CacheValidationHandle(operation_id, std::move(state), std::move(thread));
  } catch (const std::system_error& error) {
    log_duplicate_hash_cache_error(operation_id, "spawn_validation", error.what());
    return std::nullopt;
  }
}

// The join comes first, so the state is read only after the worker has finished writing it. Moving
// state_ out leaves the handle's destructor with a null state_, so it does not join again.
TokenCheckResult join_cache_validation(CacheValidationHandle handle,
                                       const shared::OperationGuard& guard) {
  handle.thread_.join();
  auto state = std::move(handle.state_);
  // Cancellation wins over whatever answer the worker produced.
  if (guard.token().is_cancelled())
    return std::unexpected(std::string(shared::kOperationCancelled));
  // A crashed worker, or one that left no result, becomes Ok(nullopt): the cache is not used, but
  // the scan is not failed.
  if (state->panicked || !state->result) {
    log_duplicate_hash_cache_error(guard.id(), "join_validation",
                                   "duplicate cache validation worker panicked");
    return std::optional<ValidatedRootTokens>();
  }
  // The worker's only error is the cancelled text from its own stop check. It is logged and also
  // lowered to Ok(nullopt).
  if (!*state->result) {
    log_duplicate_hash_cache_error(guard.id(), "join_validation", state->result->error());
    return std::optional<ValidatedRootTokens>();
  }
  return std::move(*state->result);
}

} // namespace quillvane_core::storage::duplicates
