/*
 * Finds and deletes the model stores of known machine-learning tools. A fixed provider table pairs
 * each rule id with how its root folder is resolved and which children of that root are
 * candidates. Preview resolves each root, selects the candidates, and measures each one as bytes,
 * file count, newest modification time and a BLAKE3 fingerprint over its tree; the list is kept
 * per rule in a process-wide cache. Clean reads only that cached list, so a preview must come
 * first. It filters by the selection, refuses while a named application runs, and re-measures each
 * candidate before deleting it.
 */
#include "core/cleanup/cleaners/ai_model_storage.hpp"

#include "core/cleanup/applicability.hpp"
#include "core/cleanup/cleaners/project_artifacts/names.hpp"
#include "core/filesystem/path_validation.hpp"
#include "core/filesystem/permanent_delete.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/contracts/tree_walk.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quillvane_core::cleanup::cleaners::ai_model_storage {

namespace fs = std::filesystem;
namespace contracts = quillvane_platform::contracts;
using quillvane_platform::logging::LogLine;
using quillvane_platform::support::Blake3Hasher;
using quillvane_platform::support::digest_hex;
using quillvane_platform::support::saturating_add;

namespace {

// Function-local static, so the logger is built on first use.
const quillvane_platform::logging::Logger& log() {
  static const quillvane_platform::logging::Logger kLogger(
      "quillvane_core::cleanup::cleaners::ai_model_storage");
  return kLogger;
}

// Upper bound on the bytes read from Jan's settings.json.
constexpr std::uint64_t kJanSettingsLimit = 1024 * 1024;
// Separate domain strings mean entry digests and directory digests are computed over differently
// prefixed input.
constexpr std::string_view kEntryDomain = "quillvane-ai-model-entry-v1";
constexpr std::string_view kDirectoryDomain = "quillvane-ai-model-directory-v1";
// These three failure words are logged as they stand; log_preview_failure logs any other failure
// text only as a digest.
constexpr std::string_view kStructureMismatch = "ollamaModelRootStructureMismatch";
constexpr std::string_view kRootIsLink = "candidateRootIsLink";
constexpr std::string_view kCancelled = "cancelled";
// The organisation folder GPT4All's installer creates under the local
// application data folder.
constexpr std::string_view kGpt4AllOrganisation = "nomic.ai";

using R = AiModelRootRule;
using C = AiModelCandidateRule;

// length is the exact name length for HexNamedDirectories. applications are the executable names
// compared against running processes.
AiModelProvider provider(std::string_view id, R root, std::vector<std::string_view> segments,
                         C candidate, std::vector<std::string_view> names,
                         std::vector<std::string> applications = {}, std::size_t length = 0) {
  return AiModelProvider{
      id, root, std::move(segments), candidate, std::move(names), length, std::move(applications)};
}

// ------------------------------------------------------------- plain entries

bool is_plain_dir(const fs::path& path) {
  return project_artifacts::is_plain_local_directory(path);
}

bool is_plain_file(const fs::path& path) {
  return project_artifacts::is_plain_file(path);
}

// Hidden means a leading dot; an empty final name counts as visible.
bool is_visible(const fs::path& path) {
  const std::string name = final_name_text(path);
  return name.empty() || name.front() != '.';
}

// Exact length and ASCII hex digits of either case; the TensorFlow Hub provider passes 40.
bool is_hex_name(std::string_view name, std::size_t length) {
  return name.size() == length && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// ------------------------------------------------------------- fingerprints

std::expected<std::string, std::string>
entry_fingerprint(std::string_view name, const contracts::EntryStatus& status,
                  const std::optional<std::string>& target) {
  // Hashes the domain, the name, the size as 64-bit little endian, the modification time as
  // 128-bit little-endian nanoseconds since the epoch, and the link target when there is one. The
  // 128-bit product cannot overflow for any non-negative 64-bit second count, and pre-epoch times
  // fail instead.
  if (status.modified_seconds < 0)
    return std::unexpected(std::string("last-write time lies before the Unix epoch"));
  const unsigned __int128 ns =
      static_cast<unsigned __int128>(status.modified_seconds) * 1'000'000'000U +
      status.modified_nanoseconds;
  std::uint8_t time_bytes[16];
  // Byte order is fixed by hand, so the digest is the same on any host.
  for (int i = 0; i < 16; ++i)
    time_bytes[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  Blake3Hasher hasher;
  hasher.update(kEntryDomain).update(name).update_u64_le(status.size);
  hasher.update(time_bytes, sizeof time_bytes);
  if (target) hasher.update(*target);
  return digest_hex(hasher.finalize());
}

// std::map walks children by name, so the digest does not depend on listing order. Each name's
// length is hashed before it, so the name and fingerprint bytes cannot be re-split into a
// different pair.
std::string directory_fingerprint(const std::map<std::string, std::string>& children) {
  Blake3Hasher hasher;
  hasher.update(kDirectoryDomain);
  for (const auto& [name, fingerprint] : children) {
    hasher.update_u64_le(name.size()).update(name).update(fingerprint);
  }
  return digest_hex(hasher.finalize());
}

// Keeps the later of two optional times; an absent time never replaces a present one.
void fold_time(std::optional<std::uint64_t>& newest, std::optional<std::uint64_t> seen) {
  if (seen && (!newest || *seen > *newest)) newest = seen;
}

std::string metadata_error(const quillvane_platform::IoError& error) {
  return "failed to read entry metadata: " + quillvane_platform::io_error_text(error);
}

// Symlinks count as links, and so do directories that are mount roots or sit on a different device
// from their parent. The walk records them by their own entry and never descends into them, so
// measuring stays on one file system.
bool is_link_like(const contracts::EntryStatus& status, std::uint64_t parent_device) {
  return status.kind == contracts::EntryKind::Symlink ||
         (status.kind == contracts::EntryKind::Directory &&
          (status.mount_root || status.device != parent_device));
}

// One directory being walked: its sorted children, the index of the next child to visit, running
// totals, and the fingerprints of finished children keyed by name.
struct Frame {
  fs::path path;
  std::string name;
  std::uint64_t device = 0;
  std::vector<fs::path> children;
  std::size_t next = 0;
  AiModelMeasurement totals;
  std::map<std::string, std::string> fingerprints;
};

// Lists the children once, sorted, when the frame is opened; a listing failure fails the whole
// measurement.
std::expected<Frame, std::string> open_frame(const fs::path& path, std::string name,
                                             std::uint64_t device) {
  auto children = list_sorted_child_paths(path);
  if (!children) return std::unexpected(children.error());
  Frame frame;
  frame.path = path;
  frame.name = std::move(name);
  frame.device = device;
  frame.children = std::move(*children);
  return frame;
}

// Post order over an explicit stack, so no depth reaches the thread's stack.
std::expected<AiModelMeasurement, std::string>
measure_ai_model_directory(const fs::path& path, const contracts::EntryStatus& status) {
  // When the top frame has visited every child, its fingerprint is sealed and its totals are
  // folded into the parent; the root frame's totals are the result. Example: a folder holding
  // a.bin of 10 bytes and sub/b.bin of 5 bytes gives 15 bytes and 2 files.
  std::vector<Frame> stack;
  auto root = open_frame(path, {}, status.device);
  if (!root) return std::unexpected(root.error());
  stack.push_back(std::move(*root));
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      top.totals.fingerprint = directory_fingerprint(top.fingerprints);
      // Moved out before pop_back, because top refers into the vector that pop_back shrinks.
      Frame done = std::move(top);
      stack.pop_back();
      if (stack.empty()) return done.totals;
      Frame& parent = stack.back();
      parent.totals.bytes = saturating_add(parent.totals.bytes, done.totals.bytes);
      parent.totals.fileCount = saturating_add(parent.totals.fileCount, done.totals.fileCount);
      fold_time(parent.totals.modifiedAtMs, done.totals.modifiedAtMs);
      parent.fingerprints[done.name] = done.totals.fingerprint;
      continue;
    }
    // next advances before any descent, so when this child's frame finishes the parent resumes at
    // the following entry.
    const fs::path child = top.children[top.next++];
    auto child_status = contracts::entry_status(child);
    if (!child_status) return std::unexpected(metadata_error(child_status.error()));
    std::string name = final_name_text(child);
    // A link adds its name, time and target text to the fingerprint and the newest time, but adds
    // no bytes and no file count.
    if (is_link_like(*child_status, top.device)) {
      std::error_code error;
      const fs::path target = fs::read_symlink(child, error);
      if (error) return std::unexpected("failed to read the link target: " + error.message());
      auto fingerprint = entry_fingerprint(
          name, *child_status, quillvane_platform::support::lossy_utf8(target.native()));
      if (!fingerprint) return std::unexpected(fingerprint.error());
      fold_time(top.totals.modifiedAtMs, child_status->modified_ms());
      top.fingerprints[name] = *fingerprint;
      continue;
    }
    // The pushed frame carries its own device, which becomes the parent device for its children.
    if (child_status->kind == contracts::EntryKind::Directory) {
      auto frame = open_frame(child, std::move(name), child_status->device);
      if (!frame) return std::unexpected(frame.error());
      stack.push_back(std::move(*frame));
      continue;
    }
    // Any other entry counts as one file of its size; a directory adds no file of its own, so an
    // empty folder measures zero bytes and zero files.
    auto fingerprint = entry_fingerprint(name, *child_status, std::nullopt);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    top.totals.bytes = saturating_add(top.totals.bytes, child_status->size);
    top.totals.fileCount = saturating_add(top.totals.fileCount, 1);
    fold_time(top.totals.modifiedAtMs, child_status->modified_ms());
    top.fingerprints[name] = *fingerprint;
  }
}

// ------------------------------------------------------------- roots

// The variable's value when it is an absolute path; a set, relative value
// (an empty one included) logs its name and answers none.
std::optional<fs::path> read_absolute_environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  fs::path path(value);
  // A relative value is ignored instead of being resolved against the current directory.
  if (path.is_absolute()) return path;
  log().warn(LogLine("ai_model_environment_path_ignored")
                 .field("variable", name)
                 .field("reason", "notAbsolute"));
  return std::nullopt;
}

std::optional<fs::path> app_data_folder(const char* variable,
                                        const contracts::UserDirectories& places, bool roaming) {
  // A variable that is set but not absolute yields no folder at all. When it is absolute or unset,
  // the platform's folders are used, not the variable's value.
  if (std::getenv(variable) != nullptr) {
    if (!read_absolute_environment_path(variable)) return std::nullopt;
  }
  const auto& folders = places.application_data_directories;
  // Roaming takes the second application-data folder when there are two; otherwise the first. The
  // local application data folder is the last fallback.
  if (roaming && folders.size() > 1) return folders[1];
  if (!folders.empty()) return folders.front();
  if (places.local_app_data_directory.empty()) return std::nullopt;
  return places.local_app_data_directory;
}

// A missing settings.json gives the default data/models folder. An unreadable, non-UTF-8 or
// unparsable file gives no root, and preview then reports the rule as not applicable instead of
// scanning a guessed place.
std::optional<fs::path> jan_root(const contracts::UserDirectories& places) {
  auto appdata = app_data_folder("APPDATA", places, true);
  if (!appdata) return std::nullopt;
  const fs::path jan = *appdata / "Jan";
  const fs::path default_root = jan / "data" / "models";
  auto text = read_small_regular_file(jan / "settings.json", kJanSettingsLimit);
  if (!text) {
    if (text.error().kind == SmallFileFailure::NotFound) return default_root;
    log().warn(LogLine("ai_model_jan_settings_unreadable")
                   .error_digest("error_digest", text.error().text));
    return std::nullopt;
  }
  if (!quillvane_platform::support::is_valid_utf8(*text)) {
    log().warn(LogLine("ai_model_jan_settings_unreadable")
                   .error_digest("error_digest", "stream did not contain valid UTF-8"));
    return std::nullopt;
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    log().warn(LogLine("ai_model_jan_settings_invalid").error_digest("error_digest", error.what()));
    return std::nullopt;
  }
  if (document.is_object()) {
    auto member = document.find("data_folder");
    // A string data_folder that is absolute redirects to its models subfolder, and a relative one
    // gives no root. Any other shape, or a missing member, falls back to the default.
    if (member != document.end() && member->is_string()) {
      const fs::path folder(member->get<std::string>());
      if (folder.is_absolute()) return folder / "models";
      log().warn(LogLine("ai_model_jan_settings_ignored reason=notAbsolute"));
      return std::nullopt;
    }
  }
  return default_root;
}

fs::path joined(fs::path base, std::initializer_list<std::string_view> segments) {
  for (auto segment : segments)
    base /= std::string(segment);
  return base;
}

// ------------------------------------------------------------- cache

struct PreviewCache {
  // Guards entries. poisoned is set once a cache operation throws, and from then on every read and
  // write is refused.
  std::mutex mutex;
  bool poisoned = false;
  // The transparent comparator lets find take a string_view rule id without building a string.
  std::map<std::string, std::vector<AiModelCandidate>, std::less<>> entries;
};

PreviewCache& preview_cache() {
  static PreviewCache cache;
  return cache;
}

// Runs `work` under the cache lock; an exception that escapes it leaves the
// cache unusable for the rest of the process.
template <class Work> bool with_cache(Work&& work) {
  // Returns false both when the cache is already poisoned and when work throws. A read then comes
  // back empty, so a later clean fails its preflight.
  auto& cache = preview_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return false;
  try {
    work(cache.entries);
    return true;
  } catch (...) {
    cache.poisoned = true;
    return false;
  }
}

// ------------------------------------------------------------- summaries

CleanupRuleSummary base_summary(const AiModelProvider& p) {
  // Every provider summary starts with the same AI category, group and recoverable risk and with
  // status Clean; the variants below change status and availability.
  return store_rule_summary({p.rule_id, CleanupRuleCategory::Ai, CleanupRuleGroup::Ai,
                             CleanupRisk::Recoverable, p.application_backed()},
                            CleanupRuleStatus::Clean, false, 0);
}

// Used when the user directories, the root allowance, the process snapshot or discovery fail; no
// candidates are offered.
CleanupRuleSummary limited_summary(const AiModelProvider& p, std::uint64_t elapsed) {
  auto s = base_summary(p);
  s.status = CleanupRuleStatus::Limited;
  s.available = true;
  s.scanElapsedMs = elapsed;
  return s;
}

// Used only when the root cannot be resolved or its status cannot be read.
CleanupRuleSummary not_applicable_summary(const AiModelProvider& p) {
  auto s = base_summary(p);
  s.status = CleanupRuleStatus::NotApplicable;
  return s;
}

CleanupRuleSummary measured_summary(const AiModelProvider& p,
                                    const std::vector<AiModelCandidate>& candidates,
                                    std::vector<std::string> running, std::uint64_t elapsed) {
  auto s = base_summary(p);
  s.available = true;
  s.scanElapsedMs = elapsed;
  s.runningProcesses = std::move(running);
  for (const auto& c : candidates) {
    s.bytes += c.bytes; // wraps, as the line's sums do
    s.fileCount += c.fileCount;
    s.sources.push_back(CleanupRuleSource{quillvane_platform::support::display_path(c.path),
                                          c.bytes, c.fileCount, c.modifiedAtMs, std::nullopt});
  }
  sort_sources_by_size(s.sources);
  s.sourceCount = candidates.size();
  // Selectable only when there is something to delete.
  s.selectable = !candidates.empty();
  // No candidates stay Clean; candidates while a named application runs give RequiresClose;
  // otherwise Found.
  s.status = candidates.empty()            ? CleanupRuleStatus::Clean
             : !s.runningProcesses.empty() ? CleanupRuleStatus::RequiresClose
                                           : CleanupRuleStatus::Found;
  return s;
}

CleanupActionResult result(std::string_view id, CleanupActionStatus status,
                           std::optional<CleanupReasonCode> reason, std::uint64_t expected,
                           std::uint64_t released, std::uint64_t affected, std::uint64_t failed) {
  return store_action_result(id, CleanupActionKind::Delete, status, reason, expected, released,
                             affected, failed);
}

void log_preview_failure(const AiModelProvider& p, std::string_view failure, const fs::path& root) {
  LogLine line("ai_model_preview_failed");
  line.field("provider_id", p.rule_id);
  // Fixed words are logged as they are; any other text may name a user's
  // path, so only its digest is.
  if (failure == kStructureMismatch || failure == kRootIsLink || failure == kCancelled)
    line.field("reason", failure);
  else
    line.error_digest("error_digest", failure);
  log().warn(line.path("root", root));
}

// A failed or cancelled capture becomes none. Application-backed providers then report Limited in
// preview and fail preflight in clean.
std::optional<RunningProcesses> take_snapshot(const IsCancelled& is_cancelled) {
  auto snapshot = capture_running_processes(is_cancelled);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

} // namespace

// ------------------------------------------------------------- providers

const std::vector<AiModelProvider>& ai_model_providers() {
  // Built once and returned by reference, so the pointers that find_ai_model_provider returns stay
  // valid for the life of the process.
  static const std::vector<AiModelProvider> kTable = {
      provider("special.ai-model-hugging-face", R::HuggingFaceHubCache, {},
               C::DirectoriesWithPrefix, {"models--"}),
      provider("special.ai-model-whisper", R::HomeRelative, {".cache", "whisper"},
               C::FilesWithExtension, {"pt"}),
      provider("special.ai-model-pytorch", R::TorchHubCheckpoints, {}, C::AllFiles, {}),
      provider("special.ai-cache-pytorch-hub-repositories", R::TorchHubRepositories, {},
               C::DirectoriesWithMarkerFile, {"hubconf.py"}),
      provider("special.ai-model-modelscope", R::ModelScopeCache, {}, C::NestedDirectories, {}),
      provider("special.ai-model-keras", R::HomeRelative, {".keras", "models"},
               C::FilesWithExtension, {"h5"}),
      provider("special.ai-model-openai-clip", R::HomeRelative, {".cache", "clip"},
               C::FilesWithExtension, {"pt"}),
      provider("special.ai-model-tensorflow-hub", R::TensorFlowHubCache, {}, C::HexNamedDirectories,
               {}, {}, 40),
      provider("special.ai-model-lm-studio", R::HomeRelative, {".lmstudio", "models"},
               C::NestedDirectories, {}, {"LM Studio", "lms"}),
      provider("special.ai-model-ollama", R::OllamaModels, {}, C::OllamaLibrary, {},
               {"Ollama", "ollama"}),
      provider("special.ai-model-coqui-tts", R::HomeRelative, {".local", "share", "tts"},
               C::DirectoriesWithPrefix, {"tts_models--", "vocoder_models--"}),
      provider("special.ai-model-gpt4all", R::Gpt4AllDownloads, {}, C::FilesWithExtension, {"gguf"},
               {"GPT4All", "gpt4all"}),
      provider("special.ai-model-jan", R::JanDataFolder, {}, C::VisibleDirectories, {},
               {"Jan", "jan"}),
  };
  return kTable;
}

bool is_ai_model_cleaner_id(std::string_view rule_id) {
  return find_ai_model_provider(rule_id) != nullptr;
}

// Linear search; the first provider with the id wins.
const AiModelProvider* find_ai_model_provider(std::string_view rule_id) {
  for (const auto& p : ai_model_providers())
    if (p.rule_id == rule_id) return &p;
  return nullptr;
}

// Environment overrides come first, each only when absolute. Example: with HF_HUB_CACHE and
// HUGGINGFACE_HUB_CACHE unset and HF_HOME=/data/hf, the root is /data/hf/hub.
std::optional<fs::path> resolve_ai_model_root(const contracts::UserDirectories& places,
                                              const AiModelProvider& p) {
  const fs::path& profile = places.profile_directory;
  switch (p.root_rule) {
  case R::HomeRelative: {
    fs::path root = profile;
    for (auto segment : p.root_segments)
      root /= std::string(segment);
    return root;
  }
  case R::HuggingFaceHubCache:
    if (auto set = read_absolute_environment_path("HF_HUB_CACHE")) return set;
    if (auto set = read_absolute_environment_path("HUGGINGFACE_HUB_CACHE")) return set;
    if (auto set = read_absolute_environment_path("HF_HOME")) return *set / "hub";
    return joined(profile, {".cache", "huggingface", "hub"});
  case R::TorchHubCheckpoints:
    if (auto set = read_absolute_environment_path("TORCH_HOME"))
      return joined(*set, {"hub", "checkpoints"});
    return joined(profile, {".cache", "torch", "hub", "checkpoints"});
  case R::TorchHubRepositories:
    if (auto set = read_absolute_environment_path("TORCH_HOME")) return *set / "hub";
    return joined(profile, {".cache", "torch", "hub"});
  case R::ModelScopeCache: {
    fs::path base = read_absolute_environment_path("MODELSCOPE_CACHE")
                        .value_or(joined(profile, {".cache", "modelscope", "hub"}));
    // The ModelScope root ends in models however it was found: a base already named models,
    // compared case-insensitively in ASCII, is kept as is, and otherwise models is appended.
    const std::string last = final_name_text(base);
    if (quillvane_platform::support::ascii_iequals(last, "models")) return base;
    return base / "models";
  }
  case R::OllamaModels:
    if (auto set = read_absolute_environment_path("OLLAMA_MODELS")) return set;
    return joined(profile, {".ollama", "models"});
  case R::TensorFlowHubCache:
    if (auto set = read_absolute_environment_path("TFHUB_CACHE_DIR")) return set;
    // Without a temporary directory there is no TensorFlow Hub root.
    if (places.temporary_directory.empty()) return std::nullopt;
    return places.temporary_directory / "tfhub_modules";
  case R::Gpt4AllDownloads: {
    auto local = app_data_folder("LOCALAPPDATA", places, false);
    if (!local) return std::nullopt;
    return joined(*local, {kGpt4AllOrganisation, "GPT4All"});
  }
  case R::JanDataFolder: return jan_root(places);
  }
  // Reached only for a root rule outside the enumerators.
  return std::nullopt;
}

std::expected<std::vector<fs::path>, std::string>
select_ai_model_candidate_paths(const AiModelProvider& p, const fs::path& root) {
  // The root's metadata is validated before it is listed. Whatever the rule, the kept paths are
  // sorted by component at the end, so the result does not depend on listing order.
  if (auto valid = filesystem::validate_path_metadata(root); !valid)
    return std::unexpected(valid.error().message);
  auto children = list_sorted_child_paths(root);
  if (!children) return std::unexpected(children.error());
  std::vector<fs::path> kept;
  const auto name_of = [](const fs::path& path) { return path.filename().native(); };
  switch (p.candidate_rule) {
  case C::DirectoriesWithPrefix:
    for (const auto& child : *children) {
      const std::string name = name_of(child);
      // Names that are not valid UTF-8 are skipped before the prefix test.
      if (!quillvane_platform::support::is_valid_utf8(name) || !is_plain_dir(child)) continue;
      if (std::any_of(p.candidate_names.begin(), p.candidate_names.end(),
                      [&](std::string_view prefix) { return name.starts_with(prefix); }))
        kept.push_back(child);
    }
    break;
  case C::DirectoriesWithMarkerFile:
    for (const auto& child : *children) {
      // Only the first candidate name is used as the marker file.
      if (is_visible(child) && is_plain_dir(child) &&
          is_plain_file(child / std::string(p.candidate_names.front())))
        kept.push_back(child);
    }
    break;
  case C::VisibleDirectories:
    for (const auto& child : *children)
      if (is_visible(child) && is_plain_dir(child)) kept.push_back(child);
    break;
  case C::HexNamedDirectories:
    for (const auto& child : *children)
      if (is_visible(child) && is_plain_dir(child) && is_hex_name(name_of(child), p.name_length))
        kept.push_back(child);
    break;
  case C::FilesWithExtension:
    for (const auto& child : *children) {
      const std::string name = name_of(child);
      // Files for which name_extension answers none are skipped. Extensions compare
      // case-insensitively in ASCII, so MODEL.PT matches pt.
      auto extension = name_extension(name);
      if (!extension || !quillvane_platform::support::is_valid_utf8(*extension) ||
          !is_plain_file(child))
        continue;
      if (std::any_of(p.candidate_names.begin(), p.candidate_names.end(), [&](std::string_view e) {
            return quillvane_platform::support::ascii_iequals(*extension, e);
          }))
        kept.push_back(child);
    }
    break;
  case C::AllFiles:
    for (const auto& child : *children)
      if (is_plain_file(child)) kept.push_back(child);
    break;
  case C::NestedDirectories:
    // Candidates here are grandchildren: visible plain folders two levels below the root, such as
    // models/publisher/model. One child that cannot be listed fails the whole selection.
    for (const auto& child : *children) {
      if (!is_visible(child) || !is_plain_dir(child)) continue;
      auto grandchildren = list_sorted_child_paths(child);
      if (!grandchildren) return std::unexpected(grandchildren.error());
      for (const auto& grandchild : *grandchildren)
        if (is_visible(grandchild) && is_plain_dir(grandchild)) kept.push_back(grandchild);
    }
    break;
  case C::OllamaLibrary:
    // An empty folder offers nothing. Any other content requires both blobs and manifests as plain
    // folders; otherwise the structure-mismatch word is returned.
    if (children->empty()) return kept;
    if (!is_plain_dir(root / "blobs") || !is_plain_dir(root / "manifests"))
      return std::unexpected(std::string(kStructureMismatch));
    // The library is its blobs and manifests; whatever else the folder named
    // by OLLAMA_MODELS holds is not the store's to delete.
    kept.push_back(root / "blobs");
    kept.push_back(root / "manifests");
    break;
  }
  std::sort(kept.begin(), kept.end(), path_component_less);
  return kept;
}

// ------------------------------------------------------------- measurement

std::expected<AiModelMeasurement, std::string> measure_ai_model_candidate(const fs::path& path) {
  // Only a directory takes its parent's device, when the parent can be read, so a candidate folder
  // that is a mount point or on another device is refused as a link. A file is refused only when
  // it is a symlink.
  auto status = contracts::entry_status(path);
  if (!status) return std::unexpected(metadata_error(status.error()));
  std::uint64_t parent_device = status->device;
  if (status->kind == contracts::EntryKind::Directory && path.has_parent_path()) {
    if (auto parent = contracts::entry_status(path.parent_path())) parent_device = parent->device;
  }
  if (is_link_like(*status, parent_device)) return std::unexpected(std::string(kRootIsLink));
  if (status->kind == contracts::EntryKind::Directory)
    return measure_ai_model_directory(path, *status);
  // A single file measures as one file of its own size and time.
  auto fingerprint = entry_fingerprint(final_name_text(path), *status, std::nullopt);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return AiModelMeasurement{status->modified_ms(), *fingerprint, status->size, 1};
}

namespace {
std::expected<std::vector<AiModelCandidate>, std::string>
discover_ai_model_candidates(const AiModelProvider& p, const fs::path& root,
                             const IsCancelled& is_cancelled, const OnCurrentPath& on_current_path,
                             const OnScannedItems& on_scanned_items) {
  auto paths = select_ai_model_candidate_paths(p, root);
  if (!paths) return std::unexpected(paths.error());
  std::vector<AiModelCandidate> candidates;
  for (const auto& path : *paths) {
    // Cancellation and the root allowance are checked before each candidate, and the first failure
    // aborts the provider, so no partial list is returned.
    if (is_cancelled && is_cancelled()) return std::unexpected(std::string(kCancelled));
    if (!cleanup_root_allowed(p.rule_id, path)) return std::unexpected("candidate refused");
    if (on_current_path) on_current_path(path);
    auto measured = measure_ai_model_candidate(path);
    if (!measured) return std::unexpected(measured.error());
    if (on_scanned_items) on_scanned_items(path, measured->fileCount, measured->bytes);
    // Candidates with zero bytes and zero files are dropped, so an empty folder is not offered. A
    // folder holding only empty files counts files and is kept.
    if (measured->bytes == 0 && measured->fileCount == 0) continue;
    candidates.push_back(AiModelCandidate{measured->modifiedAtMs, path, measured->fingerprint,
                                          measured->bytes, measured->fileCount});
  }
  return candidates;
}
} // namespace

// ------------------------------------------------------------- cache

void store_ai_model_preview(std::string_view rule_id,
                            std::optional<std::vector<AiModelCandidate>> candidates) {
  // A list replaces any earlier entry for the rule. None removes the entry, so a clean fails
  // preflight until a new preview stores one.
  with_cache([&](auto& entries) {
    if (candidates)
      entries.insert_or_assign(std::string(rule_id), std::move(*candidates));
    else if (auto found = entries.find(rule_id); found != entries.end())
      entries.erase(found);
  });
}

namespace {
// Returns a copy, so the caller works outside the lock. It is none when the rule has no entry or
// the cache is poisoned.
std::optional<std::vector<AiModelCandidate>> cached_ai_model_preview(std::string_view rule_id) {
  std::optional<std::vector<AiModelCandidate>> copy;
  with_cache([&](auto& entries) {
    if (auto found = entries.find(rule_id); found != entries.end()) copy = found->second;
  });
  return copy;
}
} // namespace

// ------------------------------------------------------------- preview

std::vector<CleanupRuleSummary> preview_ai_model_storage(const IsCancelled& is_cancelled,
                                                         const OnCurrentPath& on_current_path,
                                                         const OnScannedItems& on_scanned_items) {
  std::vector<CleanupRuleSummary> summaries;
  auto places = contracts::user_directories();
  // Without user directories, every provider is reported Limited and its cache entry cleared.
  if (!places) {
    for (const auto& p : ai_model_providers()) {
      store_ai_model_preview(p.rule_id, std::nullopt);
      summaries.push_back(limited_summary(p, 0));
    }
    return summaries;
  }
  // One process snapshot serves every provider in this preview.
  const auto snapshot = take_snapshot(is_cancelled);
  for (const auto& p : ai_model_providers()) {
    const auto started = std::chrono::steady_clock::now();
    const auto root = resolve_ai_model_root(*places, p);
    std::error_code error;
    // A root whose status cannot be read, as when it does not exist, stores an empty list. A later
    // clean then completes with nothing to do.
    if (!root || ((void)fs::status(*root, error), error)) {
      store_ai_model_preview(p.rule_id, std::vector<AiModelCandidate>{});
      summaries.push_back(not_applicable_summary(p));
      continue;
    }
    if (!cleanup_root_allowed(p.rule_id, *root)) {
      store_ai_model_preview(p.rule_id, std::nullopt);
      summaries.push_back(limited_summary(p, quillvane_platform::support::elapsed_ms(started)));
      continue;
    }
    std::vector<std::string> running;
    if (p.application_backed()) {
      if (!snapshot) {
        store_ai_model_preview(p.rule_id, std::nullopt);
        summaries.push_back(limited_summary(p, quillvane_platform::support::elapsed_ms(started)));
        continue;
      }
      running = snapshot->running_executable_names(p.application_names);
    }
    // A discovery failure is logged and clears the entry, so no stale list can be cleaned.
    auto candidates =
        discover_ai_model_candidates(p, *root, is_cancelled, on_current_path, on_scanned_items);
    if (!candidates) {
      log_preview_failure(p, candidates.error(), *root);
      store_ai_model_preview(p.rule_id, std::nullopt);
      summaries.push_back(limited_summary(p, quillvane_platform::support::elapsed_ms(started)));
      continue;
    }
    // Stored even when empty, so a clean after it succeeds doing nothing.
    store_ai_model_preview(p.rule_id, *candidates);
    summaries.push_back(measured_summary(p, *candidates, std::move(running),
                                         quillvane_platform::support::elapsed_ms(started)));
  }
  return summaries;
}

// Clears every provider's cached candidates and reports each as Limited; forget_previews uses it
// to drop earlier previews.
std::vector<CleanupRuleSummary> ai_model_fallback_summaries() {
  std::vector<CleanupRuleSummary> summaries;
  for (const auto& p : ai_model_providers()) {
    store_ai_model_preview(p.rule_id, std::nullopt);
    summaries.push_back(limited_summary(p, 0));
  }
  return summaries;
}

// ------------------------------------------------------------- clean

namespace {

// Every measured field must match, the tree fingerprint included, so a resize, touch, rename or
// added file inside a candidate skips its deletion.
bool unchanged(const AiModelMeasurement& now, const AiModelCandidate& then) {
  return now.bytes == then.bytes && now.fileCount == then.fileCount &&
         now.modifiedAtMs == then.modifiedAtMs && now.fingerprint == then.fingerprint;
}

} // namespace

CleanupActionResult clean_ai_model_storage(std::string_view rule_id,
                                           const ResolvedSourceSelection* selection, bool dry_run,
                                           const shared::CancellationToken& token) {
  using S = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  const AiModelProvider* p = find_ai_model_provider(rule_id);
  if (!p) return result(rule_id, S::Failed, Reason::CleanerUnavailable, 0, 0, 0, 1);
  auto cached = cached_ai_model_preview(rule_id);
  // With no cached preview, or a poisoned cache, the action fails before anything is touched.
  if (!cached) return result(rule_id, S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  // check_selected_sources is given every cached path, and a failed check fails the whole action.
  if (selection) {
    std::vector<fs::path> offered;
    for (const auto& c : *cached)
      offered.push_back(c.path);
    if (!check_selected_sources(*selection, offered))
      return result(rule_id, S::Failed, Reason::PreflightFailed, 0, 0, 0, 1);
  }
  std::vector<AiModelCandidate> chosen;
  std::uint64_t expected = 0;
  // expected sums the selected candidates before any check, so blocked and failed results still
  // report what was offered.
  for (const auto& c : *cached) {
    if (!selection_takes_source(selection, c.path)) continue;
    expected += c.bytes; // wraps, as the expectation does
    chosen.push_back(c);
  }
  // The application check runs once, before anything is deleted. A failed snapshot fails
  // preflight, and any running named executable blocks, with every chosen candidate counted as
  // failed.
  if (p->application_backed()) {
    auto snapshot = take_snapshot(token.as_check());
    if (!snapshot) return result(rule_id, S::Failed, Reason::PreflightFailed, expected, 0, 0, 1);
    auto running = snapshot->running_executable_names(p->application_names);
    if (!running.empty()) {
      auto blocked =
          result(rule_id, S::Blocked, Reason::RunningProcesses, expected, 0, 0, chosen.size());
      blocked.runningProcesses = std::move(running);
      return blocked;
    }
  }
  std::uint64_t released = 0, affected = 0, failures = 0;
  std::vector<fs::path> removed;
  for (const auto& candidate : chosen) {
    // Cancellation counts one failure and stops; later candidates are neither tried nor counted.
    if (token.is_cancelled()) {
      failures = saturating_add(failures, 1);
      break;
    }
    // Both the candidate and its parent must be allowed cleanup roots.
    if (!cleanup_root_allowed(rule_id, candidate.path) ||
        !cleanup_root_allowed(rule_id, candidate.path.parent_path())) {
      failures = saturating_add(failures, 1);
      continue;
    }
    // The target is opened before revalidation and re-measuring, and this opened target is what
    // delete_target_permanently later receives.
    auto target = filesystem::open_deletion_target(candidate.path);
    if (!target) {
      failures = saturating_add(failures, 1);
      continue;
    }
    if (!filesystem::validate_path_metadata(candidate.path)) {
      failures = saturating_add(failures, 1);
      continue;
    }
    auto measured = measure_ai_model_candidate(candidate.path);
    if (!measured || !unchanged(*measured, candidate)) {
      failures = saturating_add(failures, 1);
      continue;
    }
    // A dry run passes every check but deletes nothing: affected counts the files that would go,
    // and released stays zero.
    if (dry_run) {
      affected = saturating_add(affected, candidate.fileCount);
      continue;
    }
    auto deleted = filesystem::delete_target_permanently(std::move(*target), candidate.bytes,
                                                         candidate.fileCount);
    if (deleted) {
      released = saturating_add(released, candidate.bytes);
      affected = saturating_add(affected, candidate.fileCount);
      removed.push_back(candidate.path);
      continue;
    }
    // A failed delete may still have removed part of the tree, so its released bytes and items are
    // added. It counts as one failure, and the candidate stays in the cache.
    const auto& failure = deleted.error();
    released = saturating_add(released, failure.releasedBytes);
    affected = saturating_add(affected, failure.affectedItemCount);
    failures = saturating_add(failures, 1);
    log().warn(LogLine("ai_model_permanent_delete_failed")
                   .field("provider_id", rule_id)
                   .path("path", candidate.path)
                   .field("partial", failure.partial)
                   .field("released_bytes", failure.releasedBytes)
                   .field("affected_item_count", failure.affectedItemCount)
                   .error_digest("error_digest", failure.message));
  }
  // After real deletions the cache keeps every candidate not removed, including unselected and
  // failed ones, so a second clean does not offer paths already gone.
  if (!dry_run && !removed.empty()) {
    std::vector<AiModelCandidate> remaining;
    for (const auto& c : *cached) {
      if (std::none_of(removed.begin(), removed.end(), [&](const fs::path& r) {
            return quillvane_platform::support::paths_equal(r, c.path);
          }))
        remaining.push_back(c);
    }
    store_ai_model_preview(rule_id, std::move(remaining));
  }
  // With no failures the status is Previewed or Completed. Otherwise it is Partial if any bytes
  // were released and Failed if none were. Example: one 500-byte delete plus one changed candidate
  // gives Partial with one failure.
  if (failures == 0)
    return result(rule_id, dry_run ? S::Previewed : S::Completed, std::nullopt, expected, released,
                  affected, 0);
  return result(rule_id, released == 0 ? S::Failed : S::Partial, Reason::ItemsSkipped, expected,
                released, affected, failures);
}

// ------------------------------------------------------------- engine group

SpecialCleanerGroup ai_model_storage_group() {
  // Wires the providers into the engine. owns claims each provider id, descriptors give Limited
  // placeholder lines without scanning, preview scans every provider, and execute cleans with the
  // guard's cancellation token.
  SpecialCleanerGroup g;
  g.group = "aiModel";
  g.owns = [](std::string_view id) { return is_ai_model_cleaner_id(id); };
  g.descriptors = [] {
    std::vector<CleanupRuleSummary> lines;
    for (const auto& p : ai_model_providers())
      lines.push_back(limited_summary(p, 0));
    return lines;
  };
  g.forget_previews = [] { ai_model_fallback_summaries(); };
  g.preview = [](const CleanerPreviewContext& context) {
    return preview_ai_model_storage(context.is_cancelled, context.path_progress,
                                    context.measured_progress);
  };
  g.action_kind = [](std::string_view) { return CleanupActionKind::Delete; };
  g.takes_source_selection = true;
  g.execute = [](std::string_view id, const ResolvedSourceSelection* selection,
                 const CleanerExecutionContext& context) {
    return clean_ai_model_storage(id, selection, context.dry_run, context.guard.token());
  };
  return g;
}

} // namespace quillvane_core::cleanup::cleaners::ai_model_storage
