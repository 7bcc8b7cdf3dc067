/*
 * Turns each requested path into a PNG data URL for the uninstall list. resolve_icon_source picks
 * one source file: a scaled logo variant beside a named image first, then the path itself, then
 * the best-ranked image or executable inside a folder, together with an optional background read
 * from the nearest AppxManifest.xml. load_application_icons looks each source up in the cache by a
 * key built from source and background, answers hits at once, and sends all misses to
 * extract_icons in one batch, storing each drawn PNG back in the cache. icon_candidate_rank and
 * key_before decide every choice among several files.
 */
#include "app/services/application_icon/application_icons.hpp"

#include "app/services/application_icon/cache.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quillvane_lib::services::application_icon {

namespace support = quillvane_platform::support;
namespace fs = std::filesystem;

namespace {

// Caps the entries read in one folder listing and in one whole folder walk.
constexpr std::size_t kMaxListedEntries = 512;
// The root is depth 0, so subfolders are entered down to two levels below it.
constexpr std::uint8_t kMaxWalkDepth = 2;
constexpr std::uintmax_t kMaxManifestBytes = 1'048'576;
// Compared against the lower-cased manifest text, so any letter case of the attribute name
// matches.
constexpr std::string_view kBackgroundWord = "backgroundcolor";

// Changes only ASCII letters and keeps the length, so byte offsets in the copy match the original.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A name as text: lossy (invalid bytes become U+FFFD) or strict (invalid is "").
std::string lossy_lower(const fs::path& part) {
  // Used where a name must still match when it holds invalid bytes.
  return ascii_lower(support::lossy_utf8(part.native()));
}
std::string strict_lower(const fs::path& part) {
  // An invalid name becomes empty and so matches no keyword; icon_candidate_rank then ranks it 7.
  return support::is_valid_utf8(part.native()) ? ascii_lower(part.native()) : std::string();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// stat follows symbolic links, so a link to a regular file counts as a file.
bool is_existing_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_existing_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct RankedCandidate {
  IconCandidateKey key;
  fs::path path;
};

// Lower rank first, then the larger file, then the shorter name, then the name in byte order; for
// two rank 0 files of 20 and 30 kB, the 30 kB one wins.
bool key_before(const IconCandidateKey& a, const IconCandidateKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.size != b.size) return a.size > b.size;
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// Each file is ranked once, which includes one stat, before sorting; an empty list gives none.
std::optional<fs::path> best_candidate(const std::vector<fs::path>& files) {
  std::vector<RankedCandidate> ranked;
  ranked.reserve(files.size());
  for (const auto& file : files)
    ranked.push_back({icon_candidate_rank(file), file});
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return key_before(a.key, b.key); });
  if (ranked.empty()) return std::nullopt;
  return ranked.front().path;
}

bool is_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Trims Unicode white space, then accepts "transparent" in any ASCII case or '#' followed by six
// or eight hex digits; " #FF0078D7 " comes back as "#FF0078D7", while "#12345" and "blue" give
// none.
std::optional<std::string> accepted_background(std::string_view value) {
  value = support::trim_unicode_white_space(value);
  if (equals_ignoring_ascii_case(value, "transparent")) return std::string(value);
  if ((value.size() == 7 || value.size() == 9) && value.front() == '#' &&
      is_hex_digits(value.substr(1))) {
    return std::string(value);
  }
  return std::nullopt;
}

// The first quoted value of the background attribute in a manifest's text.
std::optional<std::string> background_attribute(std::string_view text) {
  // Searches the lower-cased copy but reads quotes and '=' from the original; ascii_lower keeps
  // the length, so the offsets agree.
  const std::string lower = ascii_lower(text);
  std::size_t from = 0;
  while (true) {
    const auto at = lower.find(kBackgroundWord, from);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = support::skip_unicode_white_space(text, at + kBackgroundWord.size());
    // An occurrence without a following '=' ends the search; later occurrences are not tried.
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    i = support::skip_unicode_white_space(text, i + 1);
    if (i >= text.size()) return std::nullopt;
    const char quote = text[i];
    // Only an unquoted value moves on to the next occurrence of the word.
    if (quote != '"' && quote != '\'') {
      from = at + kBackgroundWord.size();
      continue;
    }
    const auto close = text.find(quote, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // A quoted value that accepted_background rejects also ends the search.
    return accepted_background(text.substr(i + 1, close - i - 1));
  }
}

// Refuses a manifest over 1 MiB, one whose size cannot be read, and one that is not valid UTF-8.
std::optional<std::string> read_manifest(const fs::path& manifest) {
  std::error_code ec;
  const auto size = fs::file_size(manifest, ec);
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !support::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A cache miss waiting to be drawn; requested points into the caller's paths and lives only for
// the call.
struct PendingIcon {
  const std::string* requested;
  IconSource source;
  std::string key;
};

} // namespace

std::string base64_text(const Bytes& bytes) {
  // The encoded length includes a terminating zero: 3 bytes need 4 characters plus 1.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating zero
  return out;
}

ApplicationIcon png_data_url(const std::string& requested, const Bytes& png) {
  return {requested, "data:image/png;base64," + base64_text(png)};
}

// Lower rank wins. Target size 256 without an alternate form is 0, the light unplated form 1, any
// other alternate form 2, scale 400 or 200 is 3, .ico 4, logo or icon 5, .exe 6 and anything else
// 7; "square44x44logo" is tested before "logo", so it ranks 8 and loses to everything, unless a
// target size or scale ranked it first. The size stays 0 when stat fails.
IconCandidateKey icon_candidate_rank(const fs::path& file) {
  IconCandidateKey key;
  key.name = strict_lower(file.filename());
  const std::string extension = strict_lower(file.extension());
  const std::string_view name = key.name;
  const bool target_size = contains(name, "targetsize-256") || contains(name, "targetsize_256");
  if (target_size && !contains(name, "altform-")) {
    key.rank = 0;
  } else if (target_size && contains(name, "altform-lightunplated")) {
    key.rank = 1;
  } else if (target_size) {
    key.rank = 2;
  } else if (contains(name, "scale-400") || contains(name, "scale-200")) {
    key.rank = 3;
  } else if (extension == ".ico") {
    key.rank = 4;
  } else if (contains(name, "square44x44logo")) {
    key.rank = 8;
  } else if (contains(name, "logo") || contains(name, "icon")) {
    key.rank = 5;
  } else if (name.ends_with(".exe")) {
    key.rank = 6;
  } else {
    key.rank = 7;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) key.size = static_cast<std::uint64_t>(st.st_size);
  return key;
}

bool compare_icon_candidates(const fs::path& a, const fs::path& b) {
  return key_before(icon_candidate_rank(a), icon_candidate_rank(b));
}

// The extensions must agree in ASCII case and the candidate's stem must begin with the requested
// stem plus a dot: for "Logo.png", "Logo.scale-200.png" matches, while "Logo.png" itself does not.
bool logo_variant_matches(const fs::path& requested, const fs::path& candidate) {
  if (!is_existing_file(candidate)) return false;
  const auto wanted = requested.extension().native();
  const auto found = candidate.extension().native();
  if (!equals_ignoring_ascii_case(wanted, found)) return false;
  return lossy_lower(candidate.stem()).starts_with(lossy_lower(requested.stem()) + ".");
}

namespace {

// Lists only the requested file's folder, at most 512 entries; a listing error keeps the matches
// found so far.
std::optional<fs::path> find_logo_variant(const fs::path& requested) {
  std::error_code ec;
  fs::directory_iterator it(requested.parent_path(), ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> matches;
  for (std::size_t looked = 0; it != fs::directory_iterator() && looked < kMaxListedEntries;
       it.increment(ec), ++looked) {
    if (ec) break;
    if (logo_variant_matches(requested, it->path())) matches.push_back(it->path());
  }
  return best_candidate(matches);
}

} // namespace

// Depth-first walk using an explicit stack. The 512-entry count spans the whole walk, and once it
// is passed the best candidate seen so far is returned. Unreadable folders are skipped.
std::optional<fs::path> find_icon_in_directory(const fs::path& root) {
  struct Folder {
    fs::path path;
    std::uint8_t depth;
  };
  std::vector<Folder> stack{{root, 0}};
  std::vector<fs::path> candidates;
  std::size_t counted = 0;
  while (!stack.empty()) {
    const Folder folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++counted > kMaxListedEntries) return best_candidate(candidates);
      const fs::path& entry = it->path();
      // A directory at the deepest level is not entered; it then fails the is_existing_file check
      // below.
      if (folder.depth < kMaxWalkDepth && is_existing_directory(entry)) {
        stack.push_back({entry, static_cast<std::uint8_t>(folder.depth + 1)});
        continue;
      }
      const std::string extension = strict_lower(entry.extension());
      if ((extension == ".png" || extension == ".ico" || extension == ".exe") &&
          is_existing_file(entry)) {
        candidates.push_back(entry);
      }
    }
  }
  return best_candidate(candidates);
}

// Returns none for unplated variants, which are drawn without a background plate.
std::optional<std::string> appx_background_color(const fs::path& source) {
  const std::string name = strict_lower(source.filename());
  if (contains(name, "altform-unplated") || contains(name, "altform-lightunplated")) {
    return std::nullopt;
  }
  fs::path folder = source.parent_path();
  // Checks the source's folder and up to three parents. The first AppxManifest.xml found decides,
  // even when it lacks the attribute or cannot be read.
  for (int level = 0; level < 4; ++level) {
    const fs::path manifest = folder / "AppxManifest.xml";
    if (is_existing_file(manifest)) {
      auto text = read_manifest(manifest);
      return text ? background_attribute(*text) : std::nullopt;
    }
    // Stops at the filesystem root, whose parent is itself.
    if (!folder.has_relative_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::optional<IconSource> resolve_icon_source(const fs::path& requested) {
  const std::string extension = lossy_lower(requested.extension());
  // Applies only to images that name a file inside a folder; the variant is preferred even when
  // the requested file exists.
  if (requested.has_parent_path() && !requested.stem().empty() &&
      (extension == ".png" || extension == ".jpg" || extension == ".jpeg")) {
    if (auto variant = find_logo_variant(requested)) {
      return IconSource{*variant, appx_background_color(*variant)};
    }
  }
  if (is_existing_file(requested)) return IconSource{requested, appx_background_color(requested)};
  if (is_existing_directory(requested)) {
    if (auto found = find_icon_in_directory(requested)) {
      return IconSource{*found, appx_background_color(*found)};
    }
  }
  return std::nullopt;
}

ApplicationIconLoadResult load_application_icons(const std::vector<std::string>& paths,
                                                 const std::optional<fs::path>& cache_folder,
                                                 const IconShellRunner& runner) {
  // Opened once per call; when none, lookups still give keys but no cached bytes, and stores are
  // skipped.
  const auto cache = ApplicationIconCache::open(cache_folder);
  ApplicationIconLoadResult result;
  std::vector<PendingIcon> pending;
  for (const std::string& requested : paths) {
    auto source = resolve_icon_source(fs::path(requested));
    if (!source) continue;
    auto lookup =
        ApplicationIconCache::lookup(cache, source->path, source->background.value_or(""));
    // A source whose size or modification time cannot be read gets no key and no icon.
    if (!lookup) continue;
    if (lookup->png) {
      result.icons.push_back(png_data_url(requested, *lookup->png));
      ++result.cache_hits;
    } else {
      pending.push_back({&requested, std::move(*source), std::move(lookup->key)});
    }
  }
  if (pending.empty()) return result;
  std::vector<IconExtractionRequest> requests;
  requests.reserve(pending.size());
  for (const auto& item : pending) {
    // Requests name sources by lossy text, and drawn icons come back keyed by that same text.
    requests.push_back({support::lossy_utf8(item.source.path.native()), item.source.background});
  }
  const auto drawn = extract_icons(requests, runner);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Matched by source text, so two requests that resolve to one source both receive its icon.
    const auto found = drawn.find(requests[i].source);
    if (found == drawn.end()) continue;
    // Stored before answering; store itself drops bytes that are not an acceptable PNG.
    ApplicationIconCache::store(cache, pending[i].key, found->second);
    result.icons.push_back(png_data_url(*pending[i].requested, found->second));
    ++result.decoded;
  }
  return result;
}

} // namespace quillvane_lib::services::application_icon
