#pragma once
// Change tokens of the scan roots: captured when a scan starts, validated
// before cached digests are used and again before fresh digests are stored.
//
// A root whose volume keeps a change journal carries the journal's token and is
// clean while the journal shows no change under it. Linux has no such journal
// (the host captures no token), so a root then carries only its identity
// (device, inode) and is clean while the same folder still stands at the root's
// path; trust in each cached digest rests on the per-file match rule (path,
// root, size, modification and change time to the nanosecond, device and inode).
//
// Threading: the start check runs on a thread of its own
// ("quillvane-duplicate-cache-validation", "quillvane-dupli" for the OS) while
// the scan enumerates; it shares only the cancellation token and its stop flag.
// Everything else runs on the scan's thread.
#include "core/shared/operation.hpp"
#include "core/storage/duplicates/models.hpp"
#include "platform/contracts/types.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillvane_core::storage::duplicates {

struct RootChangeToken {
  std::filesystem::path root;
  std::optional<quillvane_platform::contracts::FilesystemChangeToken> token;
  FileIdentity root_identity;
};

struct ValidatedRootTokens {
  std::vector<RootChangeToken> root_tokens;
  std::vector<quillvane_platform::contracts::ChangeValidationStatus> statuses;
};

enum class CacheValidationPhase : std::uint8_t { ExistingStart, ExistingEnd, FreshEnd };

using StopCheck = std::function<bool()>;
using TokenCheckResult = std::expected<std::optional<ValidatedRootTokens>, std::string>;

std::optional<std::vector<RootChangeToken>>
capture_root_change_tokens(const std::vector<std::filesystem::path>& roots,
                           const shared::OperationGuard& guard);

TokenCheckResult check_root_change_tokens(const std::vector<RootChangeToken>& tokens,
                                          std::uint64_t operation_id, const StopCheck& stop,
                                          CacheValidationPhase phase);

std::expected<bool, std::string> confirm_root_change_tokens(const ValidatedRootTokens& validated,
                                                            const shared::OperationGuard& guard,
                                                            CacheValidationPhase phase);

class CacheValidationHandle {
public:
  struct State {
    std::atomic<bool> stop{false};
    std::optional<TokenCheckResult> result;
    bool panicked = false;
  };
  CacheValidationHandle(std::uint64_t operation_id, std::shared_ptr<State> state,
                        std::thread thread);
  CacheValidationHandle(CacheValidationHandle&&) noexcept = default;
  CacheValidationHandle& operator=(CacheValidationHandle&&) noexcept = delete;
  ~CacheValidationHandle();

private:
  friend TokenCheckResult join_cache_validation(CacheValidationHandle handle,
                                                const shared::OperationGuard& guard);
  std::uint64_t operation_id_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

std::optional<CacheValidationHandle> spawn_cache_validation(std::vector<RootChangeToken> tokens,
                                                            const shared::OperationGuard& guard,
                                                            CacheValidationPhase phase);
TokenCheckResult join_cache_validation(CacheValidationHandle handle,
                                       const shared::OperationGuard& guard);

void log_duplicate_hash_cache_error(std::uint64_t operation_id, std::string_view stage,
                                    std::string_view error_text);

} // namespace quillvane_core::storage::duplicates
