/*
 * Folds package-source facts into the application map one fact at a time. For each fact,
 * matchers_for lists the tests to try in order, passes applies one test to a record, and a test
 * counts only when exactly one record in the map passes it. merge then enriches that record;
 * otherwise the fact becomes a new record under a package-source key or is only counted for a
 * debug log. Records added for earlier facts are already in the map, so later facts can match
 * them. LocationKeys caches resolved path keys for the whole run.
 */
#include "platform/linux/inventory/package_reconciliation.hpp"

#include "platform/support/case_folding.hpp"
#include "platform/support/logging.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/saturating.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;
using contracts::ApplicationSourceKind;
using contracts::InstalledApplication;
using contracts::PackageSourceFact;
using support::ascii_iequals;

namespace {

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::package_reconciliation");
  return kLog;
}

enum class Match { Identity, Location, NameTokens, NameVersion };

std::string source_word(ApplicationSourceKind source) {
  switch (source) {
  case ApplicationSourceKind::Steam: return "steam";
  case ApplicationSourceKind::Scoop: return "scoop";
  case ApplicationSourceKind::Chocolatey: return "chocolatey";
  default: return std::string(contracts::application_source_kind_word(source));
  }
}

bool versions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Both versions must be present and equal after trimming; two missing versions do not match.
  return a && b && support::trim_unicode_white_space(*a) == support::trim_unicode_white_space(*b);
}

std::vector<std::string> name_tokens(const std::string& package_id) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= package_id.size(); ++i) {
    if (i != package_id.size() && package_id[i] != '.') continue;
    const std::string part =
        support::unicode_lower(std::string_view(package_id).substr(start, i - start));
    start = i + 1;
    // Length in characters, not bytes.
    std::size_t characters = 0;
    for (const char c : part) {
      // Bytes of the form 10xxxxxx are UTF-8 continuation bytes, so counting all the others counts
      // characters.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    // Only parts of four or more characters become tokens: "Acme.Tool.X" gives "acme" and "tool",
    // while an id like "Ab.Cd" gives none and so can never match by name tokens.
    if (characters >= 4) tokens.push_back(part);
  }
  return tokens;
}

// Location keys of one reconciliation: each path is resolved once, not once
// per fact (the location matcher compares every fact with every record).
class LocationKeys {
public:
  const std::string& key(const fs::path& path) {
    // The cache is keyed by the path's native text, so each distinct spelling is resolved once per
    // reconciliation.
    auto [it, inserted] = keys_.try_emplace(path.native());
    if (inserted) it->second = canonical_path_key(path);
    return it->second;
  }

private:
  std::unordered_map<std::string, std::string> keys_;
};

bool passes(const InstalledApplication& record, const PackageSourceFact& fact, Match matcher,
            const std::vector<std::string>& tokens, LocationKeys& locations) {
  switch (matcher) {
  case Match::Identity:
    return std::any_of(record.source_identities.begin(), record.source_identities.end(),
                       [&](const auto& identity) {
                         return identity.source == fact.source &&
                                ascii_iequals(identity.identifier, fact.package_id);
                       });
  case Match::Location: {
    // This test is offered only when the fact has an install location (see matchers_for), so the
    // dereference has a value; a record matches through its own location or through the folder of
    // any executable.
    const std::string& wanted = locations.key(*fact.install_location);
    if (record.install_location && locations.key(*record.install_location) == wanted) return true;
    return std::any_of(record.executables.begin(), record.executables.end(),
                       [&](const fs::path& executable) {
                         return locations.key(executable.parent_path()) == wanted;
                       });
  }
  case Match::NameTokens: {
    // A record passes when its lower-cased name or any lower-cased identifier contains one of the
    // tokens as a substring, and only if the versions are equal.
    if (!versions_equal(record.version, fact.version) || tokens.empty()) return false;
    const std::string name = support::unicode_lower(record.name);
    for (const auto& token : tokens) {
      if (name.find(token) != std::string::npos) return true;
      for (const auto& identifier : record.identifiers) {
        if (support::unicode_lower(identifier).find(token) != std::string::npos) return true;
      }
    }
    return false;
  }
  case Match::NameVersion: {
    const bool other_identity =
        std::any_of(record.source_identities.begin(), record.source_identities.end(),
                    [&](const auto& identity) {
                      return identity.source == fact.source &&
                             !ascii_iequals(identity.identifier, fact.package_id);
                    });
    // A record already tied to a different package id of the same source is excluded, and the
    // display name comparison ignores ASCII case only.
    return !other_identity && ascii_iequals(record.name, fact.display_name) &&
           versions_equal(record.version, fact.version);
  }
  }
  return false;
}

std::vector<Match> matchers_for(const PackageSourceFact& fact) {
  std::vector<Match> matchers{Match::Identity};
  if (fact.install_location) matchers.push_back(Match::Location);
  // Only winget facts get the name-token test, and Scoop facts never get the name-and-version
  // test.
  if (fact.source == ApplicationSourceKind::Winget) matchers.push_back(Match::NameTokens);
  if (fact.source != ApplicationSourceKind::Scoop) matchers.push_back(Match::NameVersion);
  return matchers;
}

void merge(InstalledApplication& record, const PackageSourceFact& fact, Match matched) {
  // A name-and-version match is treated as weak: it adds no source identity, identifier or install
  // location, only size, version and time.
  const bool strong = matched != Match::NameVersion;
  if (strong) {
    add_source_identity(record.source_identities, {fact.source, fact.package_id});
    const bool known = std::any_of(
        record.identifiers.begin(), record.identifiers.end(),
        [&](const std::string& identifier) { return ascii_iequals(identifier, fact.package_id); });
    if (!known) record.identifiers.push_back(fact.package_id);
  }
  // Size takes the larger value; version and install time only fill gaps, the time clamped to
  // INT64_MAX when the unsigned millisecond value exceeds it.
  record.estimated_size_bytes = std::max(record.estimated_size_bytes, fact.size_bytes);
  if (!record.version) record.version = fact.version;
  if (!record.installed_at_ms && fact.modified_at_ms) {
    record.installed_at_ms =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*fact.modified_at_ms, INT64_MAX));
  }
  if (strong && !record.install_location) record.install_location = fact.install_location;
  // A name-token or name-and-version match enriches the record but never supplies an uninstaller.
  if ((matched == Match::Identity || matched == Match::Location) && !record.uninstaller) {
    record.uninstaller = fact.uninstaller;
  }
}

InstalledApplication new_record(const PackageSourceFact& fact) {
  const std::string lower = support::ascii_lower(fact.package_id);
  InstalledApplication app;
  // The id is ASCII lower-cased, so case variants of one package id give the same record id.
  app.id = "windows-" + source_word(fact.source) + ":" + lower;
  app.registration_key = fact.package_id;
  app.name = fact.display_name;
  app.identifiers = {fact.package_id, fact.display_name};
  app.source_identities = {{fact.source, fact.package_id}};
  app.version = fact.version;
  app.estimated_size_bytes = fact.size_bytes;
  if (fact.modified_at_ms) {
    app.installed_at_ms =
        static_cast<std::int64_t>(std::min<std::uint64_t>(*fact.modified_at_ms, INT64_MAX));
  }
  app.install_location = fact.install_location;
  app.icon_path = fact.install_location;
  app.uninstaller = fact.uninstaller;
  return app;
}

} // namespace

std::string canonical_path_key(const fs::path& path) {
  std::error_code error;
  // A path that cannot be resolved, for example one that does not exist, keeps its given text.
  auto resolved = fs::canonical(path, error);
  std::string text = support::lossy_utf8(error ? path.string() : resolved.string());
  while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
    text.pop_back();
  std::replace(text.begin(), text.end(), '/', '\\');
  return support::ascii_lower(text);
}

void reconcile_package_sources(ApplicationMap& applications, std::vector<PackageSourceFact> facts) {
  std::uint64_t chocolatey_unsurfaced = 0;
  std::uint64_t winget_unsurfaced = 0;
  LocationKeys locations;
  for (auto& fact : facts) {
    const auto tokens = fact.source == ApplicationSourceKind::Winget ? name_tokens(fact.package_id)
                                                                     : std::vector<std::string>{};
    InstalledApplication* matched = nullptr;
    Match how = Match::Identity;
    for (const auto matcher : matchers_for(fact)) {
      InstalledApplication* candidate = nullptr;
      int count = 0;
      for (auto& [key, record] : applications) {
        if (!passes(record, fact, matcher, tokens, locations)) continue;
        candidate = &record;
        // Counting stops at two, which is enough to know the test is ambiguous; an ambiguous or
        // empty test falls through to the next matcher.
        if (++count > 1) break;
      }
      if (count == 1) {
        matched = candidate;
        how = matcher;
        break;
      }
    }
    if (matched != nullptr) {
      merge(*matched, fact, how);
      continue;
    }
    // Unmatched winget facts are never surfaced, and Chocolatey ones only when the scan marked
    // them.
    const bool surface =
        fact.source == ApplicationSourceKind::Steam ||
        fact.source == ApplicationSourceKind::Scoop ||
        (fact.source == ApplicationSourceKind::Chocolatey && fact.surface_when_unmatched);
    if (!surface) {
      if (fact.source == ApplicationSourceKind::Chocolatey) {
        chocolatey_unsurfaced = support::saturating_add(chocolatey_unsurfaced, 1);
      } else if (fact.source == ApplicationSourceKind::Winget) {
        winget_unsurfaced = support::saturating_add(winget_unsurfaced, 1);
      }
      continue;
    }
    const std::string key =
        "package-source:" + source_word(fact.source) + ":" + support::ascii_lower(fact.package_id);
    // insert_or_assign replaces any entry already stored under the same key.
    applications.insert_or_assign(key, new_record(fact));
  }
  // The counters are reported only at debug level; with debug off the function returns without
  // logging.
  if (!logger().enabled(logging::Level::Debug)) return;
  if (chocolatey_unsurfaced != 0) {
    logger().debug(logging::LogLine("windows_package_source_facts_not_surfaced")
                       .field("source", "chocolatey")
                       .field("count", chocolatey_unsurfaced));
  }
  if (winget_unsurfaced != 0) {
    logger().debug(logging::LogLine("windows_package_source_facts_not_surfaced")
                       .field("source", "winget")
                       .field("count", winget_unsurfaced));
  }
}

} // namespace quillvane_platform::linux_host::inventory
