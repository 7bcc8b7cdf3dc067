#pragma once
// What the traversal's walk, analysis scan and large-file query share: the
// progress they publish, the log of the module (target
// "quillvane_core::storage::traversal") and the text of a cancelled scan.
// Internal to core/storage/traversal/.
#include "core/shared/error.hpp"
#include "core/shared/progress.hpp"
#include "platform/support/logging.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillvane_core::storage::reporting {

using Reporter = std::shared_ptr<shared::ProgressReporter>;

inline constexpr std::string_view kPlatformWord = "windows";

const quillvane_platform::logging::Logger& log();

inline std::unexpected<std::string> cancelled_error() {
  return std::unexpected(std::string(shared::kOperationCancelled));
}

inline void add_progress(const Reporter& reporter, std::uint64_t items, std::uint64_t bytes) {
  reporter->items_scanned().fetch_add(items, std::memory_order_relaxed);
  reporter->bytes_scanned().fetch_add(bytes, std::memory_order_relaxed);
}
inline void publish(const Reporter& reporter, const std::filesystem::path& path) {
  reporter->report_progress(shared::OperationStage::Analyzing, path);
}
inline void publish_now(const Reporter& reporter, const std::filesystem::path& path) {
  reporter->report_progress_now(shared::OperationStage::Analyzing, path);
}
// Progress starts again from zero, and the first record of the restart goes out
// at once.
inline void restart_progress(const Reporter& reporter, const std::filesystem::path& root) {
  reporter->items_scanned().store(0);
  reporter->bytes_scanned().store(0);
  publish_now(reporter, root);
}

} // namespace quillvane_core::storage::reporting
