/*
 * Checks the uninstall-catalog cache: a lookup returns a copy only when the requested revision
 * equals the one held, and a later store replaces the earlier one. Other tests check that the
 * cache's copy is independent of the caller's, that a copy that throws inside a store poisons the
 * cache for all later stores and lookups with Warn logs, and that lookups racing a writer thread
 * never see a mixed catalog.
 */
#include "app/services/application_uninstall_catalog.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quillvane_core::applications::uninstall::ApplicationUninstallCatalog;
using quillvane_lib::services::application_uninstall_catalog::ApplicationUninstallCatalogCache;
using quillvane_lib::services::application_uninstall_catalog::UninstallCatalogCache;
using quillvane_test::LogCapture;

// Log target that every warning from a poisoned or failed cache is expected to carry.
constexpr const char* kTarget = "quillvane_lib::services::application_uninstall_catalog";

// Lets the cases list bare revisions instead of whole catalogs.
ApplicationUninstallCatalog catalog(std::optional<std::string> revision) {
  return ApplicationUninstallCatalog{std::move(revision)};
}

TEST(UninstallCatalogCache, LooksUpByExactRevision) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> stored; // scans in order
    std::string requested;
    bool hit;
  };
  // Matching is exact and compares the optional value. A null revision misses even "", while a
  // held "" matches "". {"r1", null} asked for "r1" misses because the second store replaced the
  // first.
  const Case cases[] = {
      {"empty cache", {}, "r1", false},
      {"same revision", {"r1"}, "r1", true},
      {"first of two scans", {"r1", "r2"}, "r1", false},
      {"latest of two scans", {"r1", "r2"}, "r2", true},
      {"two scans, one revision", {"r1", "r1"}, "r1", true},
      {"held revision is null", {std::nullopt}, "", false},
      {"null after a revision", {"r1", std::nullopt}, "r1", false},
      {"differs by case", {"Rev-A"}, "rev-a", false},
      {"surrounding blanks", {"rev"}, " rev ", false},
      {"empty revision held and asked", {""}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationUninstallCatalogCache cache;
    for (const auto& revision : c.stored)
      cache.store_uninstall_catalog(catalog(revision));
    auto found = cache.lookup_uninstall_catalog(c.requested);
    // The hit must carry the asked revision, so a lookup cannot return a different catalog.
    ASSERT_EQ(found.has_value(), c.hit);
    if (c.hit) {
      EXPECT_EQ(found->catalogRevision, c.requested);
    }
  }
}

// Changing the caller's catalog after the store, or changing a returned copy, must leave "r1"
// findable.
TEST(UninstallCatalogCache, OwnsItsCopy) {
  ApplicationUninstallCatalogCache cache;
  auto given = catalog("r1");
  cache.store_uninstall_catalog(given);
  given.catalogRevision = "changed";
  auto first = cache.lookup_uninstall_catalog("r1");
  ASSERT_TRUE(first);
  first->catalogRevision = "changed too";
  EXPECT_TRUE(cache.lookup_uninstall_catalog("r1"));
}

// A catalog whose copy fails on demand, as a copy that runs out of memory would.
struct FragileCatalog {
  std::optional<std::string> catalogRevision;
  bool copy_fails = false;
  FragileCatalog() = default;
  FragileCatalog(std::optional<std::string> revision, bool fails)
      : catalogRevision(std::move(revision)), copy_fails(fails) {}
  // The fields are copied before the throw, so the failure comes partway through the cache's own
  // copy.
  FragileCatalog(const FragileCatalog& other)
      : catalogRevision(other.catalogRevision), copy_fails(other.copy_fails) {
    if (copy_fails) throw std::runtime_error("copy failed");
  }
};

// A store whose copy throws logs the error text and leaves the cache poisoned. After that, a good
// store is refused and logs "poisoned lock", and both lookups miss with read warnings. This gives
// four Warn lines in order.
TEST(UninstallCatalogCache, AFailedStorePoisonsItForGood) {
  UninstallCatalogCache<FragileCatalog> cache;
  cache.store_uninstall_catalog(FragileCatalog("r1", false));
  ASSERT_TRUE(cache.lookup_uninstall_catalog("r1"));

  LogCapture capture;
  cache.store_uninstall_catalog(FragileCatalog("r2", true));
  EXPECT_TRUE(cache.poisoned());
  cache.store_uninstall_catalog(FragileCatalog("r3", false));
  EXPECT_FALSE(cache.lookup_uninstall_catalog("r3"));
  // The catalog stored before the failure is gone too, not just the one that failed.
  EXPECT_FALSE(cache.lookup_uninstall_catalog("r1"));

  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.target, kTarget);
    EXPECT_EQ(line.level, quillvane_platform::logging::Level::Warn);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "application_uninstall_catalog_cache_write_failed error=copy failed",
                       "application_uninstall_catalog_cache_write_failed error=poisoned lock: "
                       "another task failed inside",
                       "application_uninstall_catalog_cache_read_failed error=poisoned lock: "
                       "another task failed inside",
                       "application_uninstall_catalog_cache_read_failed error=poisoned lock: "
                       "another task failed inside",
                   }));
}

// A writer alternates "even" and "odd" 2000 times while this thread looks both up, so a lookup
// that saw half of a store would return the wrong revision.
TEST(UninstallCatalogCache, LookupsDuringStoresSeeAWholeCatalog) {
  ApplicationUninstallCatalogCache cache;
  cache.store_uninstall_catalog(catalog("even"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      cache.store_uninstall_catalog(catalog(i % 2 ? "odd" : "even"));
    done = true;
  });
  // At least one pass, so a writer that finished before the first lookup
  // still leaves a catalog to find.
  int hits = 0;
  do {
    for (const char* revision : {"even", "odd"}) {
      if (auto found = cache.lookup_uninstall_catalog(revision)) {
        // Any hit must name exactly the revision it was asked for.
        EXPECT_EQ(*found->catalogRevision, revision);
        ++hits;
      }
    }
  } while (!done);
  writer.join();
  EXPECT_GT(hits, 0);
  // Contention alone must not poison the cache.
  EXPECT_FALSE(cache.poisoned());
}

} // namespace
