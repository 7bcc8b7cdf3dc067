/*
 * Decides where a declarative rule may clean, working on parsed root templates, each a path
 * variable plus a list of segments. check_root_ownership refuses repository metadata, protected
 * Library content, the bare home and the protected home folders. check_downloads_policy admits a
 * home Downloads root only for one named rule whose all-of matcher keeps to old, shallow partial
 * downloads. check_broad_matcher_root lets a broad matcher through only where every pattern that
 * root_check_patterns derives from the root is an explicit cache root, or where a rule that is off
 * by default sits in a verified rebuildable location. All name lists compare whole segments,
 * ignoring ASCII case.
 */
#include "core/cleanup/rules/root_policy.hpp"

#include "core/cleanup/rules/protected_names.hpp"
#include "core/cleanup/rules/rule_text.hpp"

#include <array>

namespace quillvane_core::cleanup::rules {
namespace {

using M = DeclarativeMatcherSource;
using V = TemplateVariable;

// Top-level home folder names: a Home pattern starting with one of these is neither a cache root
// nor a rebuildable location, and ownership refuses all of them except downloads.
constexpr std::array<std::string_view, 8> kProtectedHomeFolders = {
    "desktop", "documents", "downloads", "movies", "music", "pictures", "public", "videos"};

// A single segment equal to one of these words disqualifies a pattern from both the cache-root and
// the rebuildable tests, wherever it appears. The two-word entry matches only a segment that
// contains that space.
constexpr std::array<std::string_view, 22> kProtectedDataWords = {
    "accounts",         "addressbook", "calendars", "checkpoints", "cloudstorage", "cookies",
    "credentials",      "datasets",    "keychains", "keys",        "mail",         "messages",
    "mobile documents", "models",      "notes",     "photos",      "projects",     "reminders",
    "safari",           "sessions",    "wallet",    "wallets"};

// Whole-segment words counted as cache-like, in addition to any segment that contains cache.
constexpr std::array<std::string_view, 8> kCacheLikeWords = {
    "log", "tmp", "logs", "temp", "reports", "crashdumps", "reportqueue", "reportarchive"};

// Compared after the leading dots are stripped; every value of the extension matcher must be one
// of these.
constexpr std::array<std::string_view, 4> kPartialDownloadExtensions = {"crdownload", "download",
                                                                        "partial", "part"};

template <std::size_t N>
bool is_one_of(std::string_view segment, const std::array<std::string_view, N>& names) {
  // Whole-segment match, so temporary does not match temp.
  for (std::string_view name : names) {
    if (equals_ignore_ascii_case(segment, name)) return true;
  }
  return false;
}

// Contains cache in any case (Caches, com.app.cache), or equals a listed word once leading
// underscores and dots are dropped. For example, .tmp and __logs qualify, but tmpfiles does not.
bool is_cache_like(std::string_view segment) {
  if (ascii_lower(segment).find("cache") != std::string::npos) return true;
  std::size_t start = 0;
  while (start < segment.size() && (segment[start] == '_' || segment[start] == '.'))
    ++start;
  return is_one_of(segment.substr(start), kCacheLikeWords);
}

// Per-user application data variables: a rebuildable pattern may lie anywhere below these, whereas
// below Home the first segment is screened as well.
bool is_user_data_area(V variable) {
  return variable == V::LocalAppData || variable == V::RoamingAppData ||
         variable == V::UserLibrary || variable == V::ApplicationSupport;
}

std::string rule_message(std::string_view id, std::string_view text) {
  return "declarative rule " + std::string(id) + " " + std::string(text);
}

bool has_protected_data_segment(std::span<const std::string> segments) {
  for (const std::string& segment : segments) {
    if (is_one_of(segment, kProtectedDataWords)) return true;
  }
  return false;
}

bool is_protected_home_folder_name(std::string_view segment) {
  return is_one_of(segment, kProtectedHomeFolders);
}

bool has_cache_like_segment(std::span<const std::string> segments) {
  for (const std::string& segment : segments) {
    if (is_cache_like(segment)) return true;
  }
  return false;
}

// The first of these rules that applies says whether a pattern is one.
bool is_explicit_cache_root(const ParsedRootTemplate& pattern) {
  const std::vector<std::string>& segments = pattern.segments;
  // The WER temp and report folders under ProgramData count by name alone, before the
  // protected-word screen. ProgramData/Microsoft/Windows/WER/ReportQueue/x is accepted.
  if (pattern.variable == V::ProgramData && segments.size() >= 4 &&
      equals_ignore_ascii_case(segments[0], "Microsoft") &&
      equals_ignore_ascii_case(segments[1], "Windows") &&
      equals_ignore_ascii_case(segments[2], "WER") &&
      (equals_ignore_ascii_case(segments[3], "temp") ||
       equals_ignore_ascii_case(segments[3], "reportqueue") ||
       equals_ignore_ascii_case(segments[3], "reportarchive"))) {
    return true;
  }
  // Also decided before the protected-word screen, so LocalAppData/Cache/Mail still counts as a
  // cache root because its first segment contains cache.
  if (pattern.variable == V::LocalAppData && !segments.empty() &&
      (equals_ignore_ascii_case(segments[0], "crashdumps") ||
       ascii_lower(segments[0]).find("cache") != std::string::npos)) {
    return true;
  }
  // From here on, any protected data word vetoes, and a bare variable with no segments is never a
  // cache root.
  if (segments.empty() || has_protected_data_segment(segments)) return false;
  switch (pattern.variable) {
  case V::DarwinUserCache: return true;
  case V::Home:
    // Home/Downloads/cache is refused even though one segment is cache-like, while Home/.cache/x
    // passes.
    if (is_protected_home_folder_name(segments[0])) return false;
    return has_cache_like_segment(segments);
  case V::LocalAppData:
  case V::RoamingAppData:
  case V::UserLibrary:
  case V::ApplicationSupport: return has_cache_like_segment(segments);
  // Temp, SystemRoot, ProgramFiles and ProgramData outside the WER folders never count as cache
  // roots.
  default: return false;
  }
}

bool downloads_matcher_is_sanctioned(const M& group) {
  bool old_enough = false;
  bool partial_extensions = false;
  bool shallow = false;
  for (const M& item : group.items) {
    if (item.kind == M::Kind::OlderThan && item.days >= 7) old_enough = true;
    if (item.kind == M::Kind::MaxDepth && item.depth <= 3) shallow = true;
    if (item.kind == M::Kind::ExtensionIn && !item.values.empty()) {
      bool all_partial = true;
      for (const std::string& value : item.values) {
        std::string_view extension = value;
        // Any number of leading dots is removed, so ..part, .part and part all compare as part.
        while (extension.starts_with('.'))
          extension.remove_prefix(1);
        if (!is_one_of(extension, kPartialDownloadExtensions)) all_partial = false;
      }
      if (all_partial) partial_extensions = true;
    }
  }
  return old_enough && partial_extensions && shallow;
}

bool is_downloads_name(std::string_view segment) {
  return equals_ignore_ascii_case(segment, "downloads");
}

} // namespace

// A repository metadata segment anywhere in the template is refused first, whatever the variable.
// After that, only UserLibrary and Home carry further limits.
CheckResult check_root_ownership(std::string_view id, const ParsedRootTemplate& parsed) {
  for (const std::string& segment : parsed.segments) {
    if (is_vcs_directory_name(segment)) return rule_message(id, "cannot own repository metadata");
  }
  switch (parsed.variable) {
  case V::UserLibrary:
    // Only the first Library segment is screened, so deeper segments are not judged here.
    if (!parsed.segments.empty() && is_protected_user_data_name(parsed.segments[0])) {
      return rule_message(id, "cannot own protected Library content");
    }
    return std::nullopt;
  case V::Home:
    if (parsed.segments.empty()) return rule_message(id, "cannot own the user home directory");
    // Home/Downloads is let through so that check_downloads_policy, which check_rule_root runs
    // next, can judge it. Any other protected home folder, such as Home/Documents/x, is refused at
    // any depth.
    if (is_protected_user_content_name(parsed.segments) ||
        (is_protected_home_folder_name(parsed.segments[0]) &&
         !is_downloads_name(parsed.segments[0]))) {
      return rule_message(id, "cannot own protected user content");
    }
    return std::nullopt;
  default: return std::nullopt;
  }
}

// Every home root whose first segment names the Downloads folder, in any letter
// case and at any depth, falls under the policy: the folder holds the user's own
// files, so only the one rule for stale partial downloads may reach into it.
CheckResult check_downloads_policy(const DeclarativeRuleSource& rule,
                                   const ParsedRootTemplate& parsed) {
  if (parsed.variable != V::Home || parsed.segments.empty() ||
      !is_downloads_name(parsed.segments[0])) {
    return std::nullopt;
  }
  // downloads_matcher_is_sanctioned reads only group members, so a matcher that is not an all-of
  // group is refused outright.
  if (rule.matcher.kind != M::Kind::AllOf) {
    return rule_message(rule.id, "cannot use Downloads as a general cleanup root");
  }
  // Only the rule with exactly this id can pass, and only when its risk is Recoverable, its
  // matcher is sanctioned and it is not selected by default.
  if (rule.id != "system.stale-partial-downloads" || rule.risk != SourceRisk::Recoverable ||
      !downloads_matcher_is_sanctioned(rule.matcher) || rule.default_selected) {
    return rule_message(rule.id, "does not meet the Downloads safety policy");
  }
  return std::nullopt;
}

namespace {
// An empty pattern list gives false, so a childDirectories root without suffixes is not refused
// here.
bool has_pattern_outside_cache_root(std::span<const ParsedRootTemplate> patterns) {
  for (const ParsedRootTemplate& pattern : patterns) {
    if (!is_explicit_cache_root(pattern)) return true;
  }
  return false;
}
} // namespace

// Narrow matchers pass at once. A broad matcher passes early only for a rule that is off by
// default, whose root is marked verified rebuildable and whose patterns are all rebuildable.
// Otherwise every pattern must be an explicit cache root, and the error quotes the root's template
// text.
CheckResult check_broad_matcher_root(std::string_view id, bool default_selected,
                                     const DeclarativeMatcherSource& matcher,
                                     const DeclarativeRootSource& root,
                                     const ParsedRootTemplate& parsed) {
  if (!matcher_is_broad(matcher)) return std::nullopt;
  const std::vector<ParsedRootTemplate> patterns = root_check_patterns(root, parsed);
  if (!default_selected && root.verified_rebuildable && is_rebuildable_location(patterns)) {
    return std::nullopt;
  }
  if (has_pattern_outside_cache_root(patterns)) {
    return rule_message(id, "uses a broad matcher outside an explicit cache root: ") +
           root.template_text;
  }
  return std::nullopt;
}

// Broad means able to select nearly anything. An all-of group is broad only when every member is,
// because one narrow member restricts the whole group, while an any-of group is broad when any
// member is. An empty all-of counts as broad, and an empty any-of as narrow.
bool matcher_is_broad(const DeclarativeMatcherSource& matcher) {
  switch (matcher.kind) {
  case M::Kind::All:
  case M::Kind::Not: return true;
  case M::Kind::NameGlob:
    for (const std::string& value : matcher.values) {
      // For example, * and ?* are broad, *.log is not, and an empty value is ignored.
      if (!value.empty() && value.find_first_not_of("*?") == std::string::npos) return true;
    }
    return false;
  case M::Kind::AllOf:
    for (const M& item : matcher.items) {
      if (!matcher_is_broad(item)) return false;
    }
    return true;
  case M::Kind::AnyOf:
    for (const M& item : matcher.items) {
      if (matcher_is_broad(item)) return true;
    }
    return false;
  default: return false;
  }
}

// A childDirectories root yields one pattern per suffix: the template segments, then
// kSelectedChildSegment, then the suffix split at / or \. For example, Home/.app with the suffix
// Cache/data becomes Home/.app/<selected-child>/Cache/data.
std::vector<ParsedRootTemplate> root_check_patterns(const DeclarativeRootSource& root,
                                                    const ParsedRootTemplate& parsed) {
  if (root.kind == DeclarativeRootKind::Static) return {parsed};
  std::vector<ParsedRootTemplate> patterns;
  for (const std::string& suffix : root.suffixes) {
    ParsedRootTemplate pattern = parsed;
    pattern.segments.emplace_back(kSelectedChildSegment);
    std::size_t start = 0;
    while (true) {
      const std::size_t separator = suffix.find_first_of("/\\", start);
      // With no separator left, separator - start wraps around and substr takes the rest of the
      // suffix.
      pattern.segments.push_back(suffix.substr(start, separator - start));
      if (separator == std::string::npos) break;
      start = separator + 1;
    }
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// Every pattern must have segments, contain no protected data word and lie under a per-user data
// variable or under Home outside the protected folders. Unlike the cache test, no cache-like
// segment is needed, so Home/.gradle/x qualifies. An empty list passes.
bool is_rebuildable_location(std::span<const ParsedRootTemplate> patterns) {
  for (const ParsedRootTemplate& pattern : patterns) {
    if (pattern.segments.empty() || has_protected_data_segment(pattern.segments)) return false;
    const bool allowed =
        is_user_data_area(pattern.variable) ||
        (pattern.variable == V::Home && !is_protected_home_folder_name(pattern.segments[0]));
    if (!allowed) return false;
  }
  return true;
}

} // namespace quillvane_core::cleanup::rules
