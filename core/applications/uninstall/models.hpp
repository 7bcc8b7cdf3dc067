/*
 * Declares the plain value records that an application uninstall passes between steps. A catalog
 * entry describes an installed application and its components, and a selection names which of them
 * the user picked. A plan records the expected items of one application, and a batch plan collects
 * those plans. Action, per-application and batch results report what happened. Each enumeration is
 * paired with a word table that `word` reads through enum_word. Progress records describe a
 * running batch, the details records describe it for history, and an inspection holds what one
 * check of a catalog entry found.
 */
#pragma once
// The records of the application uninstall: the catalog of what can be
// removed, the plans and batches the user confirms, their results, progress
// and history details, with the words they are written with. Writers always
// use the table.
//
// Threading: plain values.
#include "platform/contracts/inventory_types.hpp"
#include "platform/support/enum_words.hpp"
#include "platform/support/saturating.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::applications::uninstall {

enum class ApplicationPlatform : std::uint8_t { MacosBundle, WindowsRegistry };
using quillvane_platform::contracts::ApplicationSourceKind;
enum class ApplicationInstallerKind : std::uint8_t {
  WindowsMsi,
  WindowsAppx,
  WindowsScoop,
  WindowsChocolatey,
  WindowsRegistered
};
enum class UninstallExecutionMode : std::uint8_t { Silent, Interactive, ExternalClient };
// is_ready_state accepts Ready and RequiresElevation. A catalog entry defaults to ViewOnly and an
// inspection defaults to Ready.
enum class ApplicationUninstallReadiness : std::uint8_t {
  Ready,
  ApplicationRunning,
  RequiresElevation,
  ProtectedApplication,
  ViewOnly
};
enum class ApplicationRecordState : std::uint8_t { Installed, OrphanedRegistration };
// is_primary_component treats the first two kinds as primary; from Cache on, every kind is
// associated data.
enum class ApplicationComponentKind : std::uint8_t {
  ApplicationBinary,
  NativeInstaller,
  Cache,
  ApplicationSupport,
  Preferences,
  Logs,
  SavedState,
  SandboxContainer,
  WebData
};
enum class ApplicationComponentRisk : std::uint8_t { Required, Rebuildable, UserData };
enum class ApplicationUninstallActionStatus : std::uint8_t {
  Previewed,
  Completed,
  Cancelled,
  Failed
};
enum class ApplicationUninstallFailureReason : std::uint8_t {
  ApplicationUnavailable,
  ApplicationRunning,
  ProcessStateUnavailable,
  CatalogChanged,
  ComponentUnavailable,
  ComponentChanged,
  UnsupportedExecutor,
  ExecutionAborted,
  ExternalUninstallerContinuing,
  PermanentDeleteFailed,
  NativeInstallerFailed,
  VerificationFailed
};
enum class ApplicationUninstallExecutionStage : std::uint8_t {
  Validating,
  Uninstalling,
  Finalizing
};
enum class ApplicationUninstallApplicationStatus : std::uint8_t { Completed, Cancelled, Failed };

} // namespace quillvane_core::applications::uninstall

// The words of each enumeration, in declaration order.
namespace quillvane_platform::support {

// The nth word names the nth enumerator. Adding, removing or reordering a value without the same
// change to its table shifts every later word.
template <> struct EnumWords<quillvane_core::applications::uninstall::ApplicationPlatform> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"macosBundle", "windowsRegistry"});
};
// The enumeration is declared in platform/contracts, so its eight words must follow that
// declaration's order, not anything in this file.
template <> struct EnumWords<quillvane_platform::contracts::ApplicationSourceKind> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"macosBundle", "windowsRegistry", "windowsMsi",
                                       "windowsAppx", "winget", "steam", "scoop", "chocolatey"});
};
// These words carry a windows prefix ("windowsScoop"), while the source-kind table writes plain
// "scoop" and "chocolatey", so the same installer can read differently in the two fields.
template <> struct EnumWords<quillvane_core::applications::uninstall::ApplicationInstallerKind> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"windowsMsi", "windowsAppx", "windowsScoop", "windowsChocolatey", "windowsRegistered"});
};
template <> struct EnumWords<quillvane_core::applications::uninstall::UninstallExecutionMode> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"silent", "interactive", "externalClient"});
};
template <>
struct EnumWords<quillvane_core::applications::uninstall::ApplicationUninstallReadiness> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"ready", "applicationRunning", "requiresElevation", "protectedApplication", "viewOnly"});
};
template <> struct EnumWords<quillvane_core::applications::uninstall::ApplicationRecordState> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"installed", "orphanedRegistration"});
};
template <> struct EnumWords<quillvane_core::applications::uninstall::ApplicationComponentKind> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"applicationBinary", "nativeInstaller", "cache", "applicationSupport", "preferences", "logs",
       "savedState", "sandboxContainer", "webData"});
};
template <> struct EnumWords<quillvane_core::applications::uninstall::ApplicationComponentRisk> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"required", "rebuildable", "userData"});
};
template <>
struct EnumWords<quillvane_core::applications::uninstall::ApplicationUninstallActionStatus> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"previewed", "completed", "cancelled", "failed"});
};
// Twelve words for twelve reasons, in declaration order.
template <>
struct EnumWords<quillvane_core::applications::uninstall::ApplicationUninstallFailureReason> {
  static constexpr auto kWords = std::to_array<std::string_view>(
      {"applicationUnavailable", "applicationRunning", "processStateUnavailable", "catalogChanged",
       "componentUnavailable", "componentChanged", "unsupportedExecutor", "executionAborted",
       "externalUninstallerContinuing", "permanentDeleteFailed", "nativeInstallerFailed",
       "verificationFailed"});
};
template <>
struct EnumWords<quillvane_core::applications::uninstall::ApplicationUninstallExecutionStage> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"validating", "uninstalling", "finalizing"});
};
template <>
struct EnumWords<quillvane_core::applications::uninstall::ApplicationUninstallApplicationStatus> {
  static constexpr auto kWords =
      std::to_array<std::string_view>({"completed", "cancelled", "failed"});
};

} // namespace quillvane_platform::support

namespace quillvane_core::applications::uninstall {

// What each value is written as (platform/support/enum_words); `word` is the
// short name the uninstall's own code uses.
template <typename E> constexpr std::string_view word(E value) {
  return quillvane_platform::support::enum_word(value);
}

// Both are defined in models.cpp.
bool is_ready_state(ApplicationUninstallReadiness readiness);
bool is_primary_component(ApplicationComponentKind kind);

using quillvane_platform::contracts::ApplicationSourceIdentity;
using quillvane_platform::contracts::NativeUninstallRequest;

// One removable part of a catalog entry. The defaults describe a required native installer with no
// path, no size and not preselected; bytes and fileCount start at zero.
struct ApplicationUninstallComponent {
  std::string componentId;
  ApplicationComponentKind kind = ApplicationComponentKind::NativeInstaller;
  ApplicationComponentRisk risk = ApplicationComponentRisk::Required;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
  bool defaultSelected = false;
  bool operator==(const ApplicationUninstallComponent&) const = default;
};

struct ApplicationUninstallCatalogEntry {
  std::string applicationId;
  std::string primaryIdentifier;
  std::vector<ApplicationSourceIdentity> sourceIdentities;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::uint64_t estimatedBytes = 0;
  std::optional<std::uint64_t> lastUsedAtMs;
  std::optional<std::uint64_t> installedAtMs;
  ApplicationPlatform platform = ApplicationPlatform::WindowsRegistry;
  std::optional<ApplicationInstallerKind> installerKind;
  std::optional<UninstallExecutionMode> executionMode;
  // Because this defaults to ViewOnly, an entry whose readiness is never set fails is_ready_state.
  ApplicationUninstallReadiness capability = ApplicationUninstallReadiness::ViewOnly;
  ApplicationRecordState recordState = ApplicationRecordState::Installed;
  std::optional<std::string> applicationPath;
  std::vector<std::string> possibleRelatedPaths;
  std::optional<std::string> iconPath;
  std::vector<std::string> runningProcesses;
  std::uint64_t totalBytes = 0;
  std::uint64_t defaultSelectedBytes = 0;
  bool associatedDataComplete = false;
  std::vector<ApplicationUninstallComponent> components;
  // In memory only: how the application is removed.
  std::optional<NativeUninstallRequest> request;
  // The defaulted comparison includes request, so two entries that differ only in their in-memory
  // uninstaller do not compare equal.
  bool operator==(const ApplicationUninstallCatalogEntry&) const = default;
};

// Refers to a catalog entry and its components only by their ids.
struct ApplicationUninstallBatchSelection {
  std::string applicationId;
  std::vector<std::string> componentIds;
  bool operator==(const ApplicationUninstallBatchSelection&) const = default;
};

// A plan keeps no path, only the expected size, file count and fingerprint of each component, so
// later checks can only compare against these.
struct ApplicationUninstallPlanItem {
  std::string componentId;
  ApplicationComponentKind kind = ApplicationComponentKind::NativeInstaller;
  std::uint64_t expectedBytes = 0;
  std::uint64_t expectedFileCount = 0;
  std::string expectedSnapshotFingerprint;
  bool operator==(const ApplicationUninstallPlanItem&) const = default;
};

// Each record keeps its own schemaVersion default: 2 here, 1 for the batch plan and 3 for the
// inspection.
struct ApplicationUninstallPlan {
  std::uint32_t schemaVersion = 2;
  std::string planId;
  std::string planHash;
  std::uint64_t createdAtMs = 0;
  std::string applicationId;
  std::string catalogRevision;
  std::vector<ApplicationUninstallPlanItem> items;
  std::uint64_t expectedBytes = 0;
  bool operator==(const ApplicationUninstallPlan&) const = default;
};

// expectedBytes is copied as is into the batch result by summarize_uninstall_batch; it is not
// re-summed from the results there.
struct ApplicationUninstallBatchPlan {
  std::uint32_t schemaVersion = 1;
  std::string batchId;
  std::string batchHash;
  std::uint64_t createdAtMs = 0;
  std::string catalogRevision;
  std::vector<ApplicationUninstallPlan> plans;
  std::uint64_t expectedBytes = 0;
  bool operator==(const ApplicationUninstallBatchPlan&) const = default;
};

struct ApplicationUninstallActionResult {
  std::string componentId;
  ApplicationComponentKind kind = ApplicationComponentKind::NativeInstaller;
  ApplicationUninstallActionStatus status = ApplicationUninstallActionStatus::Previewed;
  std::optional<ApplicationUninstallFailureReason> reason;
  std::uint64_t expectedBytes = 0;
  std::uint64_t releasedBytes = 0;
  bool operator==(const ApplicationUninstallActionResult&) const = default;
};

// Counts here are per item, that is per component action. summarize_uninstall_batch turns them
// into per-application counts by testing each one for non-zero.
struct ApplicationUninstallResult {
  std::string planId;
  std::string applicationId;
  std::optional<std::string> applicationName;
  std::uint64_t expectedBytes = 0;
  std::uint64_t previewedBytes = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t previewedItemCount = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
  bool releasedBytesIsEstimate = false;
  bool restartRequired = false;
  // Defaults to true, so a result is a real run's only when this is set to false.
  bool dryRun = true;
  std::vector<ApplicationUninstallActionResult> actions;
  bool historySaved = false;
  bool operator==(const ApplicationUninstallResult&) const = default;
};

// Filled by summarize_uninstall_batch. Byte and item sums saturate, each application count is the
// number of results with a non-zero item count, and selectedApplicationCount is the number of
// results, not of plans.
struct ApplicationUninstallBatchResult {
  std::string batchId;
  std::uint64_t expectedBytes = 0;
  std::uint64_t previewedBytes = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t selectedApplicationCount = 0;
  std::uint64_t previewedApplicationCount = 0;
  std::uint64_t affectedApplicationCount = 0;
  std::uint64_t failedApplicationCount = 0;
  std::uint64_t previewedItemCount = 0;
  std::uint64_t affectedItemCount = 0;
  std::uint64_t failedItemCount = 0;
  bool releasedBytesIsEstimate = false;
  // Set when any single result asks for a restart; one result that does is enough.
  bool restartRequired = false;
  bool dryRun = true;
  std::vector<ApplicationUninstallResult> results;
  bool operator==(const ApplicationUninstallBatchResult&) const = default;
};

// Pairs the sealed batch plan with the preview built for it, so what the user is shown and what is
// later executed travel together.
struct ApplicationUninstallBatchPreparation {
  ApplicationUninstallBatchPlan plan;
  ApplicationUninstallBatchResult preview;
};

// One finished application within the progress report's completedApplications list.
struct ApplicationUninstallProgressEntry {
  std::string applicationId;
  ApplicationUninstallApplicationStatus status = ApplicationUninstallApplicationStatus::Completed;
  std::uint64_t releasedBytes = 0;
  bool operator==(const ApplicationUninstallProgressEntry&) const = default;
};

// Each field matches a counter of UninstallExecutionProgressTracker, plus the stage, the
// application in hand and elapsedMs.
struct ApplicationUninstallExecutionProgress {
  ApplicationUninstallExecutionStage stage = ApplicationUninstallExecutionStage::Validating;
  std::optional<std::string> currentApplicationId;
  std::vector<ApplicationUninstallProgressEntry> completedApplications;
  std::uint64_t completedApplicationCount = 0;
  std::uint64_t totalApplicationCount = 0;
  std::uint64_t affectedApplicationCount = 0;
  std::uint64_t failedApplicationCount = 0;
  std::uint64_t releasedBytes = 0;
  std::uint64_t elapsedMs = 0;
  bool operator==(const ApplicationUninstallExecutionProgress&) const = default;
};

// History details for one application. The name and identifier are plain strings here, while
// version, publisher and installer kind may be absent, as in the catalog entry.
struct ApplicationUninstallApplicationDetails {
  bool restartRequired = false;
  std::string planId;
  std::string applicationId;
  std::string applicationName;
  std::string applicationIdentifier;
  std::optional<std::string> applicationVersion;
  std::optional<std::string> applicationPublisher;
  ApplicationPlatform applicationPlatform = ApplicationPlatform::WindowsRegistry;
  std::optional<ApplicationInstallerKind> installerKind;
  std::vector<std::string> componentIds;
  std::vector<ApplicationUninstallActionResult> actions;
  bool operator==(const ApplicationUninstallApplicationDetails&) const = default;
};

// Carries restartRequired for the whole operation, alongside each application's own flag.
struct ApplicationUninstallOperationDetails {
  std::string batchId;
  std::vector<ApplicationUninstallApplicationDetails> applications;
  bool restartRequired = false;
  bool operator==(const ApplicationUninstallOperationDetails&) const = default;
};

// The callers' sums saturate at 2^64 - 1, as every counter does.
using quillvane_platform::support::saturating_add;

ApplicationUninstallBatchResult
summarize_uninstall_batch(const ApplicationUninstallBatchPlan& batch,
                          std::vector<ApplicationUninstallResult> results, bool dry_run);

} // namespace quillvane_core::applications::uninstall

namespace quillvane_core::applications::uninstall {

// Defaults differ from ApplicationUninstallComponent: fileCount starts at 1 rather than 0, and
// defaultSelected starts at true rather than false.
struct InspectedUninstallComponent {
  std::string componentId;
  std::string snapshotFingerprint; // 64 lowercase hexadecimal characters
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 1;
  bool defaultSelected = true;
  ApplicationComponentRisk risk = ApplicationComponentRisk::Required;
  ApplicationComponentKind kind = ApplicationComponentKind::NativeInstaller;
  bool operator==(const InspectedUninstallComponent&) const = default;
};

// What an inspection found of one catalog entry (in memory only).
struct ApplicationUninstallInspection {
  std::uint32_t schemaVersion = 3;
  // Optional, like the catalog entry's request; an inspection can exist without a way to run the
  // uninstaller.
  std::optional<NativeUninstallRequest> uninstaller;
  std::string applicationId;
  std::string name;
  std::string primaryIdentifier;
  std::string catalogRevision;
  std::vector<InspectedUninstallComponent> components;
  std::uint64_t inspectedAtMs = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t selectedBytes = 0;
  std::uint64_t elapsedMs = 0;
  ApplicationPlatform platform = ApplicationPlatform::WindowsRegistry;
  // Defaults to Ready, while a catalog entry defaults to ViewOnly, so a default inspection passes
  // is_ready_state.
  ApplicationUninstallReadiness capability = ApplicationUninstallReadiness::Ready;
  std::optional<ApplicationInstallerKind> installerKind;
  bool operator==(const ApplicationUninstallInspection&) const = default;
};

} // namespace quillvane_core::applications::uninstall
