#pragma once
// The AI model store cleaner: thirteen rules, one per local store in which a
// machine-learning library or desktop application keeps downloaded models.
//
// Discovery finds each store's root (the profile, the store's environment
// variable, the Jan settings file), keeps the entries below it that the
// store's candidate rule accepts, and measures each with a fingerprint of the
// names, sizes and modification times beneath it (links are fingerprinted by
// their target text, never followed). The preview remembers the candidates per
// rule id in a process-wide cache; a clean starts from that cache, measures
// every selected candidate again and deletes it permanently only when nothing
// changed since the preview.
//
// Log lines carry path labels, fixed reason words and error digests, never
// a path or an error text.
//
// Threading: the preview runs on the engine's preview thread, a clean on the
// execution's thread; the cache's mutex is held only to copy, replace or
// remove one entry.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/store_support.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/operation.hpp"
#include "platform/contracts/types.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::cleaners::ai_model_storage {

enum class AiModelRootRule : std::uint8_t {
  HomeRelative,
  HuggingFaceHubCache,
  TorchHubCheckpoints,
  TorchHubRepositories,
  ModelScopeCache,
  OllamaModels,
  TensorFlowHubCache,
  Gpt4AllDownloads,
  JanDataFolder,
};

enum class AiModelCandidateRule : std::uint8_t {
  DirectoriesWithPrefix,
  DirectoriesWithMarkerFile,
  VisibleDirectories,
  HexNamedDirectories,
  FilesWithExtension,
  AllFiles,
  NestedDirectories,
  OllamaLibrary,
};

struct AiModelProvider {
  std::string_view rule_id;
  AiModelRootRule root_rule = AiModelRootRule::HomeRelative;
  std::vector<std::string_view> root_segments; // HomeRelative only
  AiModelCandidateRule candidate_rule = AiModelCandidateRule::AllFiles;
  // Prefixes, the marker file name or extensions, by rule.
  std::vector<std::string_view> candidate_names;
  std::size_t name_length = 0; // HexNamedDirectories
  std::vector<std::string> application_names;

  bool application_backed() const { return !application_names.empty(); }
};

struct AiModelMeasurement {
  std::optional<std::uint64_t> modifiedAtMs;
  std::string fingerprint; // 64 lowercase hexadecimal characters
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
};

struct AiModelCandidate {
  std::optional<std::uint64_t> modifiedAtMs;
  std::filesystem::path path;
  std::string fingerprint;
  std::uint64_t bytes = 0;
  std::uint64_t fileCount = 0;
};

const std::vector<AiModelProvider>& ai_model_providers();
bool is_ai_model_cleaner_id(std::string_view rule_id);
const AiModelProvider* find_ai_model_provider(std::string_view rule_id);

std::optional<std::filesystem::path>
resolve_ai_model_root(const quillvane_platform::contracts::UserDirectories& places,
                      const AiModelProvider& provider);
std::expected<std::vector<std::filesystem::path>, std::string>
select_ai_model_candidate_paths(const AiModelProvider& provider, const std::filesystem::path& root);

std::expected<AiModelMeasurement, std::string>
measure_ai_model_candidate(const std::filesystem::path& path);

std::vector<CleanupRuleSummary> preview_ai_model_storage(const IsCancelled& is_cancelled,
                                                         const OnCurrentPath& on_current_path,
                                                         const OnScannedItems& on_scanned_items);
CleanupActionResult clean_ai_model_storage(std::string_view rule_id,
                                           const ResolvedSourceSelection* selection, bool dry_run,
                                           const shared::CancellationToken& token);
std::vector<CleanupRuleSummary> ai_model_fallback_summaries();

// The preview cache (tests read and seed it).
void store_ai_model_preview(std::string_view rule_id,
                            std::optional<std::vector<AiModelCandidate>> candidates);

SpecialCleanerGroup ai_model_storage_group();

} // namespace quillvane_core::cleanup::cleaners::ai_model_storage
