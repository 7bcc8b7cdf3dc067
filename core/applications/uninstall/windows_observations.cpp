/*
 * Matches a caller's Windows application candidates against the folders directly inside the user's
 * application-data directories, and remembers those matches across runs in a JSON document.
 * observe_windows_applications lists each root, using native enumeration first and a portable scan
 * as fallback, and then loads the previous document. It then compares each candidate's normalized
 * keys and publisher with the folder names. Installed candidates become refreshed observations,
 * while candidates not installed receive possibleRelatedPaths from current matches plus paths
 * remembered for them. The merged document is sorted, capped and rewritten only when its entries
 * differ from what was loaded; ObservationSources lets callers replace the platform's directories,
 * enumeration and data directory.
 */
#include "core/applications/uninstall/windows_observations.hpp"

#include "core/history/strict_json.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/contracts/platform.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/json_text.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace quillvane_core::applications::uninstall {

namespace support = quillvane_platform::support;
namespace contracts = quillvane_platform::contracts;
namespace logging = quillvane_platform::logging;
using history::JsonValue;
using support::elapsed_ms;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger kLog("quillvane_core::applications::uninstall::windows_observations");

// Unicode character classes of the C.UTF-8 locale, whatever the process's
// own locale is.
locale_t unicode_locale() {
  // Created once on first use and shared by every later call. If C.UTF-8 cannot be made, the plain
  // C locale is used instead.
  static const locale_t kLocale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return made != nullptr ? made : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return kLocale;
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_word_character(char32_t c) {
  // ASCII is decided without the locale, so only letters and digits count and punctuation such as
  // '-' or '_' splits tokens.
  if (c < 0x80) return is_ascii_alnum(c);
  // The replacement character is never a word character, so it never enters a match key or a
  // token.
  if (c == 0xFFFD) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xFFFD) return false;
  return ::iswalpha_l(static_cast<wint_t>(c), unicode_locale()) != 0;
}

// The lower-case mapping of one character; İ maps to two.
void append_lower(std::string& out, char32_t c) {
  // U+0130 is written out as i plus U+0307 ahead of the general path, so this one case does not
  // depend on unicode_lower.
  if (c == 0x130) {
    out += "i\xCC\x87";
    return;
  }
  std::string one;
  support::append_utf8(one, c);
  out += support::unicode_lower(one);
}

template <class F> void for_each_code_point(std::string_view text, F f) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    // Each step moves on by the length the decoder reports for the character at `at`, so f is
    // called once per decoded code point.
    const char32_t c = support::decode_utf8_at(text, at, length);
    f(c);
    at += length;
  }
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t) { ++count; });
  return count;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Times before the epoch clamp to 0 instead of wrapping in the unsigned result.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct ObservedDirectory {
  std::filesystem::path path;
  std::string name_key;
  std::vector<std::string> name_tokens;
  std::string sort_key;
};

ObservedDirectory build_observed_directory(const std::filesystem::path& path) {
  // Empty names and names that are not valid UTF-8 leave name_key and name_tokens empty, so such a
  // folder can satisfy neither match rule. It still gets a sort key from the lossy path text.
  ObservedDirectory directory;
  directory.path = path;
  const std::string name = path.filename().string();
  if (!name.empty() && support::is_valid_utf8(name)) {
    directory.name_key = normalize_match_text(name);
    directory.name_tokens = significant_name_tokens(name);
  }
  directory.sort_key = support::ascii_lower(support::lossy_utf8(path.string()));
  return directory;
}

// A folder itself, not a link to one (read without following links).
bool is_physical_directory(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a link that points at a folder is not counted as one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view observation_source_word(ApplicationSourceKind kind) {
  static constexpr std::array<std::string_view, 8> kWords{
      "macos_bundle", "windows_registry", "windows_msi", "windows_appx", "winget", "steam",
      "scoop",        "chocolatey"};
  // The word is picked by the enumerator's position, so this table's order has to follow the order
  // in which ApplicationSourceKind declares its values.
  return kWords[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------- listing

struct Listing {
  // Each root once, in the order first seen; later used to accept remembered related paths.
  std::vector<std::filesystem::path> roots;
  std::vector<ObservedDirectory> directories;
  // How many roots were listed natively and how many fell back to the portable scan; both are used
  // only for the log line.
  std::uint64_t native_roots = 0;
  std::uint64_t portable_fallbacks = 0;
};

// Returns true with nothing added when the root cannot be opened; only cancellation gives false.
// At most kObservedRootEntryLimit entries are read, files included, and an error while advancing
// keeps what was gathered so far.
bool list_portably(const std::filesystem::path& root, Listing& listing,
                   const shared::CancellationToken& token) {
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return true;
  std::uint64_t read = 0;
  for (; it != std::filesystem::directory_iterator() && read < kObservedRootEntryLimit;
       it.increment(error), ++read) {
    if (token.is_cancelled()) return false;
    if (error) break;
    if (is_physical_directory(it->path()))
      listing.directories.push_back(build_observed_directory(it->path()));
  }
  return !token.is_cancelled();
}

// False once cancelled.
bool list_roots(const std::vector<std::filesystem::path>& roots, Listing& listing,
                const shared::CancellationToken& token, const ObservationSources& sources) {
  // Roots equal under paths_equal are handled once. A root is recorded before it is listed, so
  // even a root whose listing fails still counts when remembered paths are checked.
  for (const auto& root : roots) {
    if (std::ranges::any_of(listing.roots,
                            [&](const auto& seen) { return support::paths_equal(seen, root); }))
      continue;
    listing.roots.push_back(root);
    if (token.is_cancelled()) return false;
    // Native enumeration is tried first; any failure other than cancellation is logged, and the
    // same root is scanned again portably.
    auto found = sources.enumerate(root, kObservedRootEntryLimit, token.as_check());
    if (found) {
      for (const auto& path : found->paths)
        listing.directories.push_back(build_observed_directory(path));
      ++listing.native_roots;
      continue;
    }
    if (found.error().cancelled) return false;
    kLog.warn(logging::LogLine("application_observation_native_enumeration_failed")
                  .error_digest("error_digest", found.error().message));
    ++listing.portable_fallbacks;
    if (!list_portably(root, listing, token)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- document

using Kind = JsonValue::Kind;

const JsonValue* member(const JsonValue& object, std::string_view key) {
  // Returns the first member with that name; callers run only_keys first, which turns away objects
  // that repeat a name.
  for (const auto& [name, value] : object.members)
    if (name == key) return &value;
  return nullptr;
}

// Every member known and given once.
bool only_keys(const JsonValue& object, std::initializer_list<std::string_view> keys) {
  // Non-objects fail. Which keys must be present is left to the caller, so an empty object passes.
  if (object.kind != Kind::Object) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, value] : object.members) {
    if (std::ranges::find(keys, std::string_view(name)) == keys.end()) return false;
    if (!seen.insert(name).second) return false;
  }
  return true;
}

std::optional<std::string> text_of(const JsonValue* value) {
  if (value == nullptr || value->kind != Kind::String) return std::nullopt;
  return value->text;
}

// Absent or null: none; a text: the text; anything else fails (false).
bool optional_text_of(const JsonValue* value, std::optional<std::string>& out) {
  if (value == nullptr || value->kind == Kind::Null) return true;
  if (value->kind != Kind::String) return false;
  out = value->text;
  return true;
}

std::optional<ApplicationObservation> read_observation(const JsonValue& value) {
  // Any missing required member, wrong kind, or malformed identity or path rejects the whole
  // entry. publisher and applicationPath may be absent or null, and observedAtMs must parse as an
  // unsigned number.
  if (!only_keys(value, {"applicationId", "primaryIdentifier", "sourceIdentities", "name",
                         "publisher", "applicationPath", "possibleRelatedPaths", "observedAtMs"}))
    return std::nullopt;
  ApplicationObservation observation;
  auto id = text_of(member(value, "applicationId"));
  auto primary = text_of(member(value, "primaryIdentifier"));
  auto name = text_of(member(value, "name"));
  const JsonValue* identities = member(value, "sourceIdentities");
  const JsonValue* paths = member(value, "possibleRelatedPaths");
  const JsonValue* observed = member(value, "observedAtMs");
  if (!id || !primary || !name || identities == nullptr || identities->kind != Kind::Array ||
      paths == nullptr || paths->kind != Kind::Array || observed == nullptr ||
      observed->kind != Kind::Unsigned)
    return std::nullopt;
  if (!optional_text_of(member(value, "publisher"), observation.publisher) ||
      !optional_text_of(member(value, "applicationPath"), observation.applicationPath))
    return std::nullopt;
  for (const auto& identity : identities->elements) {
    if (!only_keys(identity, {"source", "identifier"})) return std::nullopt;
    auto source = text_of(member(identity, "source"));
    auto identifier = text_of(member(identity, "identifier"));
    if (!source || !identifier) return std::nullopt;
    observation.sourceIdentities.push_back({std::move(*source), std::move(*identifier)});
  }
  for (const auto& path : paths->elements) {
    if (path.kind != Kind::String) return std::nullopt;
    observation.possibleRelatedPaths.push_back(path.text);
  }
  observation.applicationId = std::move(*id);
  observation.primaryIdentifier = std::move(*primary);
  observation.name = std::move(*name);
  observation.observedAtMs = observed->number;
  return observation;
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text)
    support::append_json_string(out, *text);
  else
    out += "null";
}

// The previous document, or none when it is missing, too large, unreadable
// or invalid.
std::optional<ObservationDocument> load_observation_document(const std::filesystem::path& path) {
  // A file over kObservationDocumentLimit counts as missing, so the run starts from an empty
  // history and the save step rewrites the file.
  auto bytes = support::atomic_file::read_document(path, kObservationDocumentLimit);
  if (!bytes) return std::nullopt;
  return read_observation_document(*bytes);
}

std::string save_failure_text(const support::atomic_file::Failure& failure) {
  using Stage = support::atomic_file::Stage;
  // A target that is not a regular file is reported as such instead of the error code's text.
  const std::string error = failure.not_regular ? std::string("not a regular file")
                                                : std::generic_category().message(failure.error);
  switch (failure.stage) {
  case Stage::Create: return "failed to create application observation temporary file: " + error;
  case Stage::Write:
  case Stage::Flush: return "failed to write application observation temporary file: " + error;
  case Stage::Replace:
  case Stage::SyncFolder: return "failed to save application observations: " + error;
  }
  return "failed to save application observations: " + error;
}

// Nothing, or the text of the first failing step.
std::optional<std::string> save_observation_document(const std::filesystem::path& path,
                                                     const ObservationDocument& document) {
  const auto parent = path.parent_path();
  // A bare file name has no folder to create, so it is refused before anything is written.
  if (parent.empty()) return "application observation path has no parent";
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return "failed to create application observation directory: " + error.message();
  support::atomic_file::Options options;
  // The temporary file takes the document's name plus .tmp.
  options.temp_name = std::string(kObservationDocumentName) + ".tmp";
  auto written = support::atomic_file::write_file_atomically(
      path, write_observation_document(document), options);
  if (!written) return save_failure_text(written.error());
  return std::nullopt;
}

// ---------------------------------------------------------------- matching

struct CandidateKeys {
  std::vector<std::string> keys; // significant keys, sorted, unique
  std::optional<std::string> publisher;
};

CandidateKeys candidate_keys(const ApplicationUninstallCatalogEntry& candidate) {
  // Keys are the normalized primary identifier, name and every source identifier. They are sorted
  // and deduplicated before the significance filter, so binary_search can use them later; for
  // example, the name "Acme Widget" gives the key "acmewidget". The publisher is kept only when it
  // is significant itself.
  CandidateKeys result;
  std::vector<std::string> keys{normalize_match_text(candidate.primaryIdentifier),
                                normalize_match_text(candidate.name)};
  for (const auto& identity : candidate.sourceIdentities)
    keys.push_back(normalize_match_text(identity.identifier));
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto& key : keys)
    if (is_significant_token(key)) result.keys.push_back(std::move(key));
  if (candidate.publisher) {
    auto publisher = normalize_match_text(*candidate.publisher);
    if (is_significant_token(publisher)) result.publisher = std::move(publisher);
  }
  return result;
}

bool directory_matches_application(const ObservedDirectory& directory, const CandidateKeys& keys,
                                   bool installed) {
  // Two rules apply. An installed candidate matches a folder whose whole normalized name is one of
  // its keys. Any candidate, installed or not, matches a folder whose tokens contain the publisher
  // and at least one key. With publisher "Acme" and name "Widget", "widget" is a key, and the
  // folder "Acme Widget" has tokens "acme" and "widget", so it matches.
  const auto has_key = [&](const std::string& text) {
    return std::ranges::binary_search(keys.keys, text);
  };
  if (installed && !directory.name_key.empty() && has_key(directory.name_key)) return true;
  if (!keys.publisher) return false;
  const auto& tokens = directory.name_tokens;
  return std::ranges::find(tokens, *keys.publisher) != tokens.end() &&
         std::ranges::any_of(tokens, has_key);
}

std::vector<const ObservedDirectory*> matches_of(const std::vector<ObservedDirectory>& directories,
                                                 const CandidateKeys& keys, bool installed) {
  // Returns pointers into directories, valid only while that vector is unchanged. Matches are
  // ordered by lowercased path and capped at kRelatedPathLimit, so the cut falls by name, not by
  // how strongly each folder matched.
  std::vector<const ObservedDirectory*> matches;
  for (const auto& directory : directories)
    if (directory_matches_application(directory, keys, installed)) matches.push_back(&directory);
  std::ranges::sort(matches,
                    [](const auto* a, const auto* b) { return a->sort_key < b->sort_key; });
  if (matches.size() > kRelatedPathLimit) matches.resize(kRelatedPathLimit);
  return matches;
}

std::vector<ObservationSourceIdentity>
observation_identities(const std::vector<ApplicationSourceIdentity>& identities) {
  // Source kinds become their words, and the pairs are sorted and deduplicated. The stored list
  // then does not depend on the candidate's identity order, so same_content compares like with
  // like.
  std::vector<ObservationSourceIdentity> result;
  for (const auto& identity : identities)
    result.push_back({std::string(observation_source_word(identity.source)), identity.identifier});
  std::ranges::sort(result, [](const auto& a, const auto& b) {
    return std::tie(a.source, a.identifier) < std::tie(b.source, b.identifier);
  });
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

bool same_content(const ApplicationObservation& a, const ApplicationObservation& b) {
  // observedAtMs is left out, so an observation whose content did not change can keep its old
  // time.
  return a.applicationId == b.applicationId && a.primaryIdentifier == b.primaryIdentifier &&
         a.sourceIdentities == b.sourceIdentities && a.name == b.name &&
         a.publisher == b.publisher && a.applicationPath == b.applicationPath &&
         a.possibleRelatedPaths == b.possibleRelatedPaths;
}

// A remembered folder still directly inside one of the roots, and a folder.
// The document is outside input: a text with a "." or ".." component names
// the root itself or a folder above it, so it is never offered.
bool remembered_related_directory(const std::string& text,
                                  const std::vector<std::filesystem::path>& roots) {
  const std::filesystem::path path(text);
  if (!path.is_absolute() || !path.has_filename() ||
      std::any_of(path.begin(), path.end(),
                  [](const auto& part) { return part == "." || part == ".."; })) {
    return false;
  }
  // The parent and each root are compared after normalize_path_text, ignoring ASCII letter case.
  const auto parent = support::normalize_path_text(path.parent_path().string());
  const bool in_root = std::ranges::any_of(roots, [&](const auto& root) {
    return support::ascii_iequals(parent, support::normalize_path_text(root.string()));
  });
  return in_root && is_physical_directory(path);
}

std::vector<std::string> orphan_related_paths(const std::vector<const ObservedDirectory*>& matches,
                                              const ApplicationObservation* remembered,
                                              const std::vector<std::filesystem::path>& roots) {
  // Merges this run's matches with the paths remembered for the candidate. The stable sort keeps
  // matches ahead of remembered texts that differ only in case, and unique keeps the first of each
  // such run, so a current match wins. The cap applies after merging, and every path, remembered
  // ones included, ends in display form.
  std::vector<std::string> paths;
  for (const auto* match : matches)
    paths.push_back(support::display_path(match->path));
  if (remembered) {
    for (const auto& text : remembered->possibleRelatedPaths)
      if (remembered_related_directory(text, roots)) paths.push_back(text);
  }
  std::ranges::stable_sort(paths, [](const auto& a, const auto& b) {
    return support::ascii_lower(a) < support::ascii_lower(b);
  });
  paths.erase(
      std::unique(paths.begin(), paths.end(),
                  [](const auto& a, const auto& b) { return support::ascii_iequals(a, b); }),
      paths.end());
  if (paths.size() > kRelatedPathLimit) paths.resize(kRelatedPathLimit);
  for (auto& path : paths)
    path = support::display_path(path);
  return paths;
}

} // namespace

// ---------------------------------------------------------------- text rules

std::string normalize_match_text(std::string_view text) {
  // Drops every character that is not a letter or digit and lowercases the rest, so "Foo-Bar 2"
  // becomes "foobar2".
  std::string out;
  for_each_code_point(text, [&](char32_t c) {
    if (is_word_character(c)) append_lower(out, c);
  });
  return out;
}

bool is_significant_token(std::string_view token) {
  // Tokens shorter than four code points, tokens with no letter, and the listed generic words are
  // not significant: "game" passes, while "app" and "2024" fail. The generic list is lowercase and
  // compared exactly, so the token is expected to be normalized already.
  static constexpr std::array<std::string_view, 10> kGeneric{
      "client",  "update",   "desktop",  "manager",  "program",
      "updater", "launcher", "programs", "software", "application"};
  if (code_point_count(token) < 4) return false;
  bool alphabetic = false;
  for_each_code_point(token, [&](char32_t c) { alphabetic = alphabetic || is_alphabetic(c); });
  return alphabetic && std::ranges::find(kGeneric, token) == kGeneric.end();
}

std::vector<std::string> significant_name_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string piece;
  // Each run of word characters is normalized and kept only if significant; the final flush takes
  // the run that ends the text. "Acme Tools v2" gives "acme" and "tools", while "v2" is too short.
  const auto flush = [&] {
    auto token = normalize_match_text(piece);
    if (is_significant_token(token)) tokens.push_back(std::move(token));
    piece.clear();
  };
  for_each_code_point(text, [&](char32_t c) {
    if (is_word_character(c))
      support::append_utf8(piece, c);
    else
      flush();
  });
  flush();
  return tokens;
}

// ---------------------------------------------------------------- document

std::string write_observation_document(const ObservationDocument& document) {
  // Members are written in a fixed order with no whitespace, so the same document always gives the
  // same text; the reader accepts members in any order.
  std::string out =
      "{\"schemaVersion\":" + std::to_string(document.schemaVersion) + ",\"entries\":[";
  bool first = true;
  for (const auto& entry : document.entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"applicationId\":";
    support::append_json_string(out, entry.applicationId);
    out += ",\"primaryIdentifier\":";
    support::append_json_string(out, entry.primaryIdentifier);
    out += ",\"sourceIdentities\":[";
    for (std::size_t i = 0; i < entry.sourceIdentities.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"source\":";
      support::append_json_string(out, entry.sourceIdentities[i].source);
      out += ",\"identifier\":";
      support::append_json_string(out, entry.sourceIdentities[i].identifier);
      out += '}';
    }
    out += "],\"name\":";
    support::append_json_string(out, entry.name);
    out += ",\"publisher\":";
    append_optional_text(out, entry.publisher);
    out += ",\"applicationPath\":";
    append_optional_text(out, entry.applicationPath);
    out += ",\"possibleRelatedPaths\":[";
    for (std::size_t i = 0; i < entry.possibleRelatedPaths.size(); ++i) {
      if (i > 0) out += ',';
      support::append_json_string(out, entry.possibleRelatedPaths[i]);
    }
    out += "],\"observedAtMs\":" + std::to_string(entry.observedAtMs) + '}';
  }
  out += "]}";
  return out;
}

std::optional<ObservationDocument> read_observation_document(std::string_view bytes) {
  auto parsed = history::parse_strict_json(bytes);
  // Strict reading: unknown or repeated top-level keys, another schemaVersion, or a single bad
  // entry rejects the whole document, which the caller then treats as absent.
  if (!parsed || !only_keys(*parsed, {"schemaVersion", "entries"})) return std::nullopt;
  const JsonValue* version = member(*parsed, "schemaVersion");
  const JsonValue* entries = member(*parsed, "entries");
  if (version == nullptr || version->kind != Kind::Unsigned ||
      version->number != kObservationSchemaVersion || entries == nullptr ||
      entries->kind != Kind::Array)
    return std::nullopt;
  ObservationDocument document;
  for (const auto& value : entries->elements) {
    auto entry = read_observation(value);
    if (!entry) return std::nullopt;
    document.entries.push_back(std::move(*entry));
  }
  return document;
}

// ---------------------------------------------------------------- the call

namespace {
ObservationSources platform_observation_sources() {
  ObservationSources sources;
  // Each hook calls the platform directly. data_directory is none when no storage paths are
  // configured, which leads to an empty summary.
  sources.user_directories = [] { return contracts::user_directories(); };
  sources.enumerate = [](const std::filesystem::path& root, std::uint64_t limit,
                         const std::function<bool()>& check) {
    return contracts::enumerate_direct_physical_directories(root, limit, check);
  };
  sources.data_directory = []() -> std::optional<std::filesystem::path> {
    auto paths = shared::configured_storage_paths();
    if (!paths) return std::nullopt;
    return paths->data;
  };
  return sources;
}
} // namespace

std::expected<ObservationSummary, std::string>
observe_windows_applications(std::vector<ApplicationUninstallCatalogEntry>& candidates,
                             const shared::CancellationToken& cancellation) {
  return observe_windows_applications(candidates, cancellation, platform_observation_sources());
}

std::expected<ObservationSummary, std::string>
observe_windows_applications(std::vector<ApplicationUninstallCatalogEntry>& candidates,
                             const shared::CancellationToken& cancellation,
                             const ObservationSources& sources) {
  // Cancellation is the only failure returned; other problems give an empty summary or are only
  // logged.
  const auto cancelled = [] { return std::unexpected(std::string(shared::kOperationCancelled)); };
  const auto started = Clock::now();
  auto directories = sources.user_directories();
  // Without user directories there is nothing to observe, which gives an empty summary, not an
  // error.
  if (!directories) return ObservationSummary{};

  const auto listing_started = Clock::now();
  Listing listing;
  if (!list_roots(directories->application_data_directories, listing, cancellation, sources))
    return cancelled();
  const auto directory_ms = elapsed_ms(listing_started);

  const auto data = sources.data_directory();
  // Checked after listing, so a missing data directory still costs the listing but yields an empty
  // summary and leaves candidates unchanged.
  if (!data) return ObservationSummary{};
  const auto load_started = Clock::now();
  const auto document_path = *data / kObservationDocumentName;
  const auto loaded = load_observation_document(document_path);
  const auto load_ms = elapsed_ms(load_started);
  // Keyed by applicationId; if the document repeats an id, the later entry wins.
  std::unordered_map<std::string, ApplicationObservation> previous;
  if (loaded) {
    for (const auto& entry : loaded->entries)
      previous.insert_or_assign(entry.applicationId, entry);
  }
  // next starts as a copy, so entries for applications absent from the candidates, or not
  // installed, are carried forward unchanged.
  auto next = previous;

  const auto matching_started = Clock::now();
  std::uint64_t orphaned_count = 0;
  std::uint64_t related_count = 0;
  const std::uint64_t observed_now = now_ms();
  for (auto& candidate : candidates) {
    if (cancellation.is_cancelled()) return cancelled();
    const bool installed = candidate.recordState == ApplicationRecordState::Installed;
    const auto keys = candidate_keys(candidate);
    const auto matches = matches_of(listing.directories, keys, installed);
    const auto remembered = previous.find(candidate.applicationId);
    // A candidate not recorded as installed is treated as orphaned. It receives related paths for
    // display but adds nothing to the document, so what was remembered while it was installed
    // stays available.
    if (!installed) {
      ++orphaned_count;
      candidate.possibleRelatedPaths = orphan_related_paths(
          matches, remembered == previous.end() ? nullptr : &remembered->second, listing.roots);
      related_count += candidate.possibleRelatedPaths.size();
      continue;
    }
    ApplicationObservation observation{candidate.applicationId,
                                       candidate.primaryIdentifier,
                                       observation_identities(candidate.sourceIdentities),
                                       candidate.name,
                                       candidate.publisher,
                                       candidate.applicationPath,
                                       {},
                                       observed_now};
    for (const auto* match : matches)
      observation.possibleRelatedPaths.push_back(support::display_path(match->path));
    // Unchanged content keeps the earlier time, so repeated runs over the same folders produce
    // identical entries and skip the write.
    if (remembered != previous.end() && same_content(remembered->second, observation))
      observation.observedAtMs = remembered->second.observedAtMs;
    next.insert_or_assign(observation.applicationId, std::move(observation));
  }
  const auto matching_ms = elapsed_ms(matching_started);

  const auto persistence_started = Clock::now();
  ObservationDocument document;
  for (auto& [id, observation] : next)
    document.entries.push_back(std::move(observation));
  // The map's order is unspecified, so entries are sorted newest first, then by lowercased primary
  // identifier. Truncating to kObservationEntryLimit therefore drops the oldest observations.
  std::ranges::sort(document.entries, [](const auto& a, const auto& b) {
    if (a.observedAtMs != b.observedAtMs) return a.observedAtMs > b.observedAtMs;
    return support::ascii_lower(a.primaryIdentifier) < support::ascii_lower(b.primaryIdentifier);
  });
  if (document.entries.size() > kObservationEntryLimit)
    document.entries.resize(kObservationEntryLimit);
  // The file is written only when nothing valid was loaded or the sorted entries differ; a failed
  // save is only logged, and the summary is still returned.
  if (!loaded || loaded->entries != document.entries) {
    if (auto failure = save_observation_document(document_path, document)) {
      kLog.warn(logging::LogLine("application_uninstall_observation_save_failed")
                    .error_digest("error_digest", *failure));
    }
  }
  const auto persistence_ms = elapsed_ms(persistence_started);

  const auto total_ms = elapsed_ms(started);
  kLog.debug(logging::LogLine("application_uninstall_observations_ready")
                 .field("candidate_count", candidates.size())
                 .field("directory_count", listing.directories.size())
                 .field("orphaned_count", orphaned_count)
                 .field("related_path_count", related_count)
                 .field("native_root_count", listing.native_roots)
                 .field("portable_fallback_count", listing.portable_fallbacks)
                 .field("directory_elapsed_ms", directory_ms)
                 .field("load_elapsed_ms", load_ms)
                 .field("matching_elapsed_ms", matching_ms)
                 .field("persistence_elapsed_ms", persistence_ms)
                 .field("elapsed_ms", total_ms));
  // The summary counts every folder listed across all roots, not just matched ones, together with
  // the total time.
  return ObservationSummary{listing.directories.size(), total_ms};
}

} // namespace quillvane_core::applications::uninstall
