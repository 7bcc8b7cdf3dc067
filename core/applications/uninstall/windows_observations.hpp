#pragma once
// The uninstall observations: which application-data folders looked related
// to each installed application, remembered from one catalog scan to the next
// in "uninstall-observations.json", so that an orphaned registration (its
// files gone, its registration left) can still offer the folders that
// possibly hold its user data. Review only: nothing here changes a folder.
//
// Threading: runs on the scan's worker inside its operation; no lock of its
// own (one operation at a time keeps two scans off the document).
#include "core/applications/uninstall/models.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/operation.hpp"
#include "platform/contracts/types.hpp"
#include "platform/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::applications::uninstall {

inline constexpr std::string_view kObservationDocumentName = "uninstall-observations.json";
inline constexpr std::uint32_t kObservationSchemaVersion = 3;
inline constexpr std::uint64_t kObservationDocumentLimit = 2'097'152;
inline constexpr std::size_t kObservationEntryLimit = 2048;
inline constexpr std::size_t kRelatedPathLimit = 4;
inline constexpr std::uint64_t kObservedRootEntryLimit = 4096;

struct ObservationSourceIdentity {
  std::string source;
  std::string identifier;
  bool operator==(const ObservationSourceIdentity&) const = default;
};

struct ApplicationObservation {
  std::string applicationId;
  std::string primaryIdentifier;
  std::vector<ObservationSourceIdentity> sourceIdentities;
  std::string name;
  std::optional<std::string> publisher;
  std::optional<std::string> applicationPath;
  std::vector<std::string> possibleRelatedPaths;
  std::uint64_t observedAtMs = 0;
  bool operator==(const ApplicationObservation&) const = default;
};

struct ObservationDocument {
  std::uint32_t schemaVersion = kObservationSchemaVersion;
  std::vector<ApplicationObservation> entries;
  bool operator==(const ObservationDocument&) const = default;
};

// The text rules of the matching.
std::string normalize_match_text(std::string_view text);
bool is_significant_token(std::string_view token);
std::vector<std::string> significant_name_tokens(std::string_view text);

// The document's bytes: compact JSON, no final line break.
std::string write_observation_document(const ObservationDocument& document);
// None for anything but a valid document of schema 3.
std::optional<ObservationDocument> read_observation_document(std::string_view bytes);

// Where the observer reads from; the default is the platform contract and the
// configured storage paths.
struct ObservationSources {
  std::function<
      quillvane_platform::PlatformResult<quillvane_platform::contracts::UserDirectories>()>
      user_directories;
  std::function<quillvane_platform::contracts::WalkResult<
      quillvane_platform::contracts::DirectPhysicalDirectories>(
      const std::filesystem::path&, std::uint64_t, const std::function<bool()>&)>
      enumerate;
  // The data directory, or none when the storage paths are not configured.
  std::function<std::optional<std::filesystem::path>()> data_directory;
};

std::expected<ObservationSummary, std::string>
observe_windows_applications(std::vector<ApplicationUninstallCatalogEntry>& candidates,
                             const shared::CancellationToken& cancellation);
std::expected<ObservationSummary, std::string>
observe_windows_applications(std::vector<ApplicationUninstallCatalogEntry>& candidates,
                             const shared::CancellationToken& cancellation,
                             const ObservationSources& sources);

} // namespace quillvane_core::applications::uninstall
