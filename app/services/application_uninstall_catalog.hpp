#pragma once
// Carries the catalog of the last successful catalog scan over to the
// preparation of an uninstall batch, so that the plan is built on exactly
// what the user saw. One catalog at most, keyed by its revision; no expiry.
//
// Threading: a reader-writer lock; lookups share it, a store is exclusive.
// The cache owns its copy: a store copies the catalog in and a lookup copies
// it out, both while holding the lock. A store whose copy fails poisons the
// cache for the rest of the process: every later store and lookup logs a
// warning and does nothing. Failures never reach the caller.
#include "core/applications/uninstall_catalog.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quillvane_lib::services::application_uninstall_catalog {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

void log_write_failed(std::string_view error);
void log_read_failed(std::string_view error);

// Catalog: any copyable record with `std::optional<std::string> catalogRevision`.
template <class Catalog> class UninstallCatalogCache {
public:
  void store_uninstall_catalog(const Catalog& catalog) {
    std::unique_lock lock(mutex_);
    if (poisoned_) {
      log_write_failed(kPoisonedLockText);
      return;
    }
    try {
      // The old catalog goes only once the copy exists.
      std::optional<Catalog> copy(std::in_place, catalog);
      held_.swap(copy);
    } catch (const std::exception& error) {
      poison(error.what());
    } catch (...) {
      poison("the catalog could not be copied");
    }
  }

  // A copy of the held catalog when its revision equals `revision` byte for
  // byte; none otherwise, and none for a held catalog without a revision.
  std::optional<Catalog> lookup_uninstall_catalog(std::string_view revision) const {
    std::shared_lock lock(mutex_);
    if (poisoned_) {
      log_read_failed(kPoisonedLockText);
      return std::nullopt;
    }
    if (!held_ || !held_->catalogRevision || *held_->catalogRevision != revision)
      return std::nullopt;
    try {
      return std::optional<Catalog>(std::in_place, *held_);
    } catch (const std::exception& error) {
      log_read_failed(error.what());
    } catch (...) {
      log_read_failed("the catalog could not be copied");
    }
    return std::nullopt;
  }

  bool poisoned() const {
    std::shared_lock lock(mutex_);
    return poisoned_;
  }

private:
  void poison(std::string_view error) {
    poisoned_ = true;
    held_.reset();
    log_write_failed(error);
  }

  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::optional<Catalog> held_;
};

using ApplicationUninstallCatalogCache =
    UninstallCatalogCache<quillvane_core::applications::uninstall::ApplicationUninstallCatalog>;

} // namespace quillvane_lib::services::application_uninstall_catalog
