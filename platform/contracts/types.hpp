#pragma once
// The data that crosses the platform contract: what the core passes to the
// storage operations of the host and what it gets back. The operations
// themselves are declared in platform/contracts/platform.hpp.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillvane_platform::contracts {

// Asked between units of work; true once the running operation is cancelled.
using CancellationCheck = std::function<bool()>;

// How strictly a walk or a check keeps out of protected locations (see
// `classify_protected_path`): Core keeps out what must never be touched, System
// also the system trees, Strict also leftovers and temporary or application
// data.
enum class ProtectionLevel : std::uint8_t { Off = 0, Core = 1, System = 2, Strict = 3 };

// ---------------------------------------------------------------- folders

// The current user's folders (from the Wine prefix and the environment).
struct UserDirectories {
  std::filesystem::path profile_directory;
  std::filesystem::path temporary_directory;
  std::filesystem::path local_app_data_directory;
  // The local application data directory, then the roaming one unless equal.
  std::vector<std::filesystem::path> application_data_directories;
};

enum class KnownFolder : std::uint8_t {
  Profile,
  LocalAppData,
  RoamingAppData,
  ProgramData,
  ProgramFiles,
  ProgramFilesX86,
  Desktop,
  Documents,
  Downloads,
  Music,
  Pictures,
  Videos,
};

// ---------------------------------------------------------------- volumes

// One line of the mount table (/proc/self/mountinfo).
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;        // the mounted subtree of the file system
  std::string mount_point; // where it is mounted
  std::string fs_type;
  std::string source;
  std::string super_options;
};

enum class MountClass : std::uint8_t {
  LocalBlock,  // a local block file system
  OverlayRoot, // the container's overlay (or similar) root: fixed, kind unknown
  Network,     // a network file system
  Other,       // pseudo, memory, optical and everything else
};

enum class StorageKind : std::uint8_t {
  SolidState = 0,
  Rotational = 1,
  Removable = 2,
  Network = 3,
  Unknown = 4,
};

// "solid_state", "rotational", "removable", "network", "unknown".
std::string_view storage_kind_word(StorageKind kind);

struct Volume {
  std::string name;
  std::string mountPoint;
  std::uint64_t totalBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t usedBytes = 0;
  StorageKind storageKind = StorageKind::Unknown;
  std::uint64_t readConcurrency = 1;

  friend bool operator==(const Volume&, const Volume&) = default;
};

// ------------------------------------------------- whole-tree layout scan

// One event of a whole-tree analysis: the totals of one directory (everything
// visible in and below it), or the path of one name of a large-file candidate.
struct VolumeLayoutDirectoryEvent {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;

  friend bool operator==(const VolumeLayoutDirectoryEvent&,
                         const VolumeLayoutDirectoryEvent&) = default;
};

struct VolumeLayoutCandidateEvent {
  std::filesystem::path path;

  friend bool operator==(const VolumeLayoutCandidateEvent&,
                         const VolumeLayoutCandidateEvent&) = default;
};

using VolumeLayoutEvent = std::variant<VolumeLayoutDirectoryEvent, VolumeLayoutCandidateEvent>;

// Receives one event at a time on the scanning thread; an error text stops the
// scan as a consumer failure.
using VolumeLayoutConsumer = std::function<std::expected<void, std::string>(VolumeLayoutEvent)>;
// True hides that directory. Asked for each directory by itself.
using LayoutExclusionFilter = std::function<bool(const std::filesystem::path&)>;
// (path, file count, byte count): called once with the root's totals before
// the first event is delivered.
using LayoutProgress =
    std::function<void(const std::filesystem::path&, std::uint64_t files, std::uint64_t bytes)>;

struct VolumeLayoutRequest {
  std::filesystem::path root;
  CancellationCheck is_cancelled;
  LayoutExclusionFilter exclude;
  LayoutProgress progress;
  std::uint64_t minimum_candidate_size = 0;
  // The level at which directories are put through the protected-location
  // check: folder analysis passes Core, the duplicate finder Strict.
  ProtectionLevel protection = ProtectionLevel::Core;
};

struct VolumeLayoutSummary {
  std::string strategy;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t skipped = 0;
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t directories = 0;
  std::uint64_t candidates = 0;
  std::uint64_t returned_bytes = 0;
  std::uint64_t consumer_ms = 0;

  friend bool operator==(const VolumeLayoutSummary&, const VolumeLayoutSummary&) = default;
};

struct CandidateStreamSummary {
  std::string strategy;
  std::uint64_t candidates = 0;
  std::uint64_t hidden_candidates = 0;
  std::uint64_t consumer_ms = 0;
  std::uint64_t producer_backpressure_ms = 0;
  std::uint64_t peak_in_flight_candidates = 0;

  friend bool operator==(const CandidateStreamSummary&, const CandidateStreamSummary&) = default;
};

// Receives the path of one candidate file (owned) and answers accepted or an
// error text, which stops the stream as a consumer failure.
using CandidateConsumer = std::function<std::expected<void, std::string>(std::filesystem::path)>;

enum class LayoutOutcomeKind : std::uint8_t {
  Completed,
  Unsupported, // not applicable here: the caller walks the tree itself
  Cancelled,
  FastPathFailure, // `error` holds the failure text (analysis only)
  ConsumerFailure, // `error` holds the consumer's own text
};

template <class Summary> struct LayoutOutcome {
  LayoutOutcomeKind kind = LayoutOutcomeKind::Unsupported;
  std::optional<Summary> summary; // set exactly when completed
  std::string error;

  static LayoutOutcome completed(Summary value) {
    return {LayoutOutcomeKind::Completed, std::move(value), {}};
  }
  static LayoutOutcome unsupported() { return {LayoutOutcomeKind::Unsupported, std::nullopt, {}}; }
  static LayoutOutcome cancelled() { return {LayoutOutcomeKind::Cancelled, std::nullopt, {}}; }
  static LayoutOutcome fast_path_failure(std::string text) {
    return {LayoutOutcomeKind::FastPathFailure, std::nullopt, std::move(text)};
  }
  static LayoutOutcome consumer_failure(std::string text) {
    return {LayoutOutcomeKind::ConsumerFailure, std::nullopt, std::move(text)};
  }
};

using VolumeLayoutOutcome = LayoutOutcome<VolumeLayoutSummary>;
using CandidateStreamOutcome = LayoutOutcome<CandidateStreamSummary>;

// ------------------------------------------------------- large-file scan

enum class LargeFileScanOutcomeKind : std::uint8_t {
  Completed,
  Cancelled,
  RootFailure,     // "scan_root_enumeration_failed error_kind=... os_error=..."
  ConsumerFailure, // the consumer's own text
};

struct LargeFileScanOutcome {
  LargeFileScanOutcomeKind kind = LargeFileScanOutcomeKind::Completed;
  std::optional<CandidateStreamSummary> summary; // set exactly when completed
  std::string error;
};

// ------------------------------------------------- directory-tree aggregate

enum class DirectoryAggregateMode : std::uint8_t { Cleanup = 0, ProjectArtifact = 1 };

struct DirectoryAggregateEntry {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> latest_modified_ms;

  friend bool operator==(const DirectoryAggregateEntry&, const DirectoryAggregateEntry&) = default;
};

struct DirectoryAggregate {
  std::vector<DirectoryAggregateEntry> entries;
  std::string strategy;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;
};

struct DirectPhysicalDirectories {
  std::vector<std::filesystem::path> paths;
  std::string strategy;
  std::uint64_t examined_count = 0;
};

// (directory, files counted since the last call, their bytes).
using DirectoryProgress =
    std::function<void(const std::filesystem::path&, std::uint64_t files, std::uint64_t bytes)>;

// The failure of a walk: cancelled (no text) or failed with a text.
struct WalkFailure {
  bool cancelled = false;
  std::string message;

  static WalkFailure cancel() { return {true, {}}; }
  static WalkFailure failed(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const WalkFailure&, const WalkFailure&) = default;
};

template <class T> using WalkResult = std::expected<T, WalkFailure>;

// ---------------------------------------------------------- project markers

// One marker walk: the directory where it starts (depth 0), the marker names and
// suffixes, the names of directories never entered, and the deepest level whose
// entries are examined. Names are compared ASCII case-insensitively.
struct ProjectMarkerScanRequest {
  std::filesystem::path root;
  std::vector<std::string> file_names;
  std::vector<std::string> file_suffixes;
  std::vector<std::string> skipped_directory_names;
  std::uint64_t max_depth = 0;
};

// A directory enumerated to its end, with the files examined and the
// subdirectory entries seen in it.
struct ProjectMarkerDirectoryProgress {
  std::filesystem::path directory;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;
};

struct ProjectMarkerScanSummary {
  std::string strategy;
  std::uint64_t candidate_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;

  friend bool operator==(const ProjectMarkerScanSummary&,
                         const ProjectMarkerScanSummary&) = default;
};

enum class ProjectMarkerScanErrorKind : std::uint8_t {
  Cancelled = 0,
  ScanRootUnavailable = 1,
  MarkerRejected = 2,
};

struct ProjectMarkerScanError {
  ProjectMarkerScanErrorKind kind = ProjectMarkerScanErrorKind::Cancelled;
  std::string text; // empty for Cancelled

  friend bool operator==(const ProjectMarkerScanError&, const ProjectMarkerScanError&) = default;
};

// The answer of a platform that has no marker walk.
struct ProjectMarkerScanUnavailable {
  friend bool operator==(const ProjectMarkerScanUnavailable&,
                         const ProjectMarkerScanUnavailable&) = default;
};

using ProjectMarkerScanOutcome =
    std::variant<ProjectMarkerScanSummary, ProjectMarkerScanUnavailable, ProjectMarkerScanError>;

using ProjectMarkerDirectoryCallback = std::function<void(const ProjectMarkerDirectoryProgress&)>;
// Takes the full path of one marker file; an error text ends the walk.
using ProjectMarkerCallback =
    std::function<std::expected<void, std::string>(std::filesystem::path)>;

// ------------------------------------------------------ change tokens

struct FilesystemChangeToken {
  std::array<std::uint8_t, 16> volume_identity{};
  std::uint64_t journal_id = 0;
  std::int64_t next_usn = 0;

  friend bool operator==(const FilesystemChangeToken&, const FilesystemChangeToken&) = default;
};

enum class ChangeValidationStatus : std::uint8_t {
  Pending = 0,
  Clean = 1,
  Changed = 2,
  HistoryUnavailable = 3,
};

// "pending", "clean", "changed", "history_unavailable".
std::string_view change_validation_status_word(ChangeValidationStatus status);

// The shared, immutable answer of one validation.
class ChangeValidationResult {
public:
  virtual ~ChangeValidationResult() = default;
  virtual ChangeValidationStatus status() const = 0;
  // Whether the status still holds later without a new validation.
  virtual bool holds_without_revalidation() const = 0;
};

using ChangeValidation = std::shared_ptr<const ChangeValidationResult>;

} // namespace quillvane_platform::contracts
