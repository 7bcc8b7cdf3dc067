/*
 * Parses the small documents that package managers keep, with each reader turning missing, refused
 * or malformed input into an absent value or an empty list. The Steam folder comes from the
 * registry or the profile. Its library list is read from libraryfolders.vdf line by line through
 * match_vdf_line, then sorted and de-duplicated with the component-wise path order. Nuspec
 * dependency ids are scanned from lower-cased text. JSON is read either leniently or through
 * parse_json_strict, which parse_winget_export uses before it walks the Sources and Packages
 * records with record_members.
 */
#include "platform/linux/inventory/package_documents.hpp"

#include "platform/linux/inventory/package_evidence.hpp"
#include "platform/linux/inventory/registry.hpp"
#include "platform/linux/inventory/windows_paths.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <sys/stat.h>

namespace quillvane_platform::linux_host::inventory {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits on '\n' and drops a '\r' only when a '\n' follows it, so "a\r\nb\r" yields "a" and "b\r".
// Text that ends in '\n' yields no empty last line, and visit returning false stops the scan.
template <class Visit> void for_each_line(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
      line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

// Example: "C:\Games\.\x" gives "c:", "\", "Games", "x", and "/home/u/" gives "\", "home", "u"; a
// relative path has no "\" part, so it never equals a rooted one.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> parts;
  const std::string text = path.string();
  std::size_t at = 0;
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    parts.push_back(support::ascii_lower(text.substr(0, 2)));
    at = 2;
  }
  if (at < text.size() && (text[at] == '/' || text[at] == '\\')) parts.emplace_back("\\");
  std::size_t start = at;
  for (std::size_t i = at; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      const auto name = text.substr(start, i - start);
      if (!name.empty() && name != ".") parts.push_back(name);
      start = i + 1;
    }
  }
  return parts;
}

} // namespace

bool package_path_less(const fs::path& a, const fs::path& b) {
  return path_components(a) < path_components(b);
}
bool package_path_equal(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<fs::path> steam_root() {
  if (auto key = open_registry_key(RegistryHive::CurrentUser, "Software\\Valve\\Steam",
                                   RegistryView::None)) {
    // SteamPath is tried before InstallPath, and a value counts only if it maps to a Linux path
    // that is an existing folder.
    for (const char* name : {"SteamPath", "InstallPath"}) {
      auto text = read_optional_registry_string(*key, name);
      if (!text) continue;
      auto path = linux_path_from_windows(*text);
      if (path && is_folder(*path)) return path;
    }
  }
  if (auto home = profile_directory()) {
    for (const char* relative : {".local/share/Steam", ".steam/steam"}) {
      const fs::path folder = *home / relative;
      if (is_folder(folder)) return folder;
    }
  }
  return std::nullopt;
}

std::optional<std::string> match_vdf_line(std::string_view line, std::string_view key) {
  std::vector<std::size_t> quotes;
  for (std::size_t i = 0; i < line.size() && quotes.size() < 4; ++i) {
    if (line[i] == '"') quotes.push_back(i);
  }
  // Only the first four quotes matter: the key lies between the first two and the value follows
  // the third. With exactly three, the value runs to the end of the line, and a line with fewer,
  // such as "apps" alone, gives none.
  if (quotes.size() < 3) return std::nullopt;
  const auto found_key = line.substr(quotes[0] + 1, quotes[1] - quotes[0] - 1);
  // The key compares without ASCII case, so "Path" matches "path".
  if (found_key.size() != key.size() || !support::ascii_iequals(found_key, key))
    return std::nullopt;
  if (quotes.size() == 3) return std::string(line.substr(quotes[2] + 1));
  return std::string(line.substr(quotes[2] + 1, quotes[3] - quotes[2] - 1));
}

std::optional<std::string> find_vdf_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  // The first matching line wins at any nesting depth; returning false on a match stops the scan.
  for_each_line(text, [&](std::string_view line) {
    found = match_vdf_line(line, key);
    return !found.has_value();
  });
  return found;
}

SteamLibraryList steam_library_folders(const fs::path& steam_folder) {
  SteamLibraryList list;
  // The Steam folder itself is always listed, so when libraryfolders.vdf is absent the list is
  // just that folder, marked complete.
  list.paths.push_back(steam_folder);
  const fs::path vdf = steam_folder / "steamapps" / "libraryfolders.vdf";
  if (is_regular(vdf)) {
    auto bytes = read_file_capped(vdf, kPackageDocumentCap);
    // A file that read_file_capped refuses or that is not valid UTF-8 gives only the Steam folder,
    // marked incomplete.
    if (!bytes || !support::is_valid_utf8(*bytes)) return SteamLibraryList{{steam_folder}, false};
    for_each_line(*bytes, [&](std::string_view line) {
      auto value = match_vdf_line(line, "path");
      if (!value) return true;
      std::string path;
      // Undoes the doubled backslashes of VDF text: D:\\Games in the file becomes D:\Games, and a
      // lone backslash stays.
      for (std::size_t i = 0; i < value->size(); ++i) {
        path.push_back((*value)[i]);
        if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '\\') ++i;
      }
      // A Windows library path of the prefix is reached through its drive.
      if (is_windows_drive_path(path)) {
        if (auto linux_path = linux_path_from_windows(path)) path = linux_path->string();
      }
      list.paths.emplace_back(path);
      return true;
    });
  }
  // unique keeps the first of each run of component-equal paths, and the stable sort keeps
  // earlier-listed paths ahead of their duplicates, so the Steam folder survives over a repeat of
  // it.
  std::stable_sort(list.paths.begin(), list.paths.end(), package_path_less);
  list.paths.erase(std::unique(list.paths.begin(), list.paths.end(), package_path_equal),
                   list.paths.end());
  // Truncation comes after sorting, so the 10,000 paths kept are the first in component order, not
  // the first in the file.
  if (list.paths.size() > kSteamLibraryLimit) {
    list.paths.resize(kSteamLibraryLimit);
    list.complete = false;
  }
  return list;
}

std::vector<std::string> parse_nuspec_dependencies(std::string_view input) {
  // Lower-casing first makes tag and attribute names match in any case, and every id comes back in
  // lower case.
  const std::string text = support::ascii_lower(input);
  std::vector<std::string> ids;
  std::size_t at = 0;
  for (;;) {
    const auto tag = text.find("<dependency", at);
    if (tag == std::string::npos) break;
    const auto start = tag + std::string_view("<dependency").size();
    const auto close = text.find('>', start);
    if (close == std::string::npos) break;
    at = close + 1;
    const std::string_view body = std::string_view(text).substr(start, close - start);
    std::size_t id_at = std::string_view::npos;
    for (auto found = body.find("id"); found != std::string_view::npos;
         found = body.find("id", found + 1)) {
      std::size_t length = 0;
      // "id" counts only as a whole attribute name: white space or the body's start must come
      // before it, and '=' or white space after it, so "xid=" and "idx=" are passed over.
      const bool before_ok = found == 0 || support::is_unicode_white_space(
                                               support::decode_utf8_at(body, found - 1, length));
      const bool after_ok =
          found + 2 < body.size() &&
          (body[found + 2] == '=' ||
           support::is_unicode_white_space(support::decode_utf8_at(body, found + 2, length)));
      if (before_ok && after_ok) {
        id_at = found + 2;
        break;
      }
    }
    if (id_at == std::string_view::npos) continue;
    std::size_t p = support::skip_unicode_white_space(body, id_at);
    // A malformed attribute skips only this dependency; the scan goes on after its '>'.
    if (p >= body.size() || body[p] != '=') continue;
    p = support::skip_unicode_white_space(body, p + 1);
    if (p >= body.size() || (body[p] != '"' && body[p] != '\'')) continue;
    const char quote = body[p];
    const auto end = body.find(quote, p + 1);
    if (end == std::string_view::npos) continue;
    const auto value = body.substr(p + 1, end - p - 1);
    const bool valid = !value.empty() && value.size() <= 128 &&
                       std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
                       });
    // Ids that are empty, longer than 128 characters or hold other characters are dropped
    // silently; <dependency id="Git" version="2.0"/> yields git.
    if (valid) ids.emplace_back(value);
  }
  return ids;
}

std::optional<nlohmann::json> read_json_document(const fs::path& path) {
  auto bytes = read_file_capped(path, kPackageDocumentCap);
  if (!bytes || !support::is_valid_utf8(*bytes)) return std::nullopt;
  // Parsing without exceptions marks bad input as discarded instead of throwing; repeated members
  // are accepted here, unlike in parse_json_strict.
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_json_strict(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::vector<std::vector<std::string>> keys;
  bool duplicate = false;
  // keys holds one frame of member names per open object or array. Array frames stay empty, so a
  // name counts as repeated only within one object, and sibling objects may share names.
  nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      keys.emplace_back();
    } else if (event == Event::object_end || event == Event::array_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Event::key && !keys.empty()) {
      const auto& name = parsed.get_ref<const std::string&>();
      auto& seen = keys.back();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) duplicate = true;
      seen.push_back(name);
    }
    return true;
  };
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), check, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

namespace {

// A record given as an object of named members or as an array of exactly
// that many values in member order; none when it is neither.
std::optional<std::vector<const nlohmann::json*>>
record_members(const nlohmann::json& record, const std::vector<std::string_view>& names) {
  std::vector<const nlohmann::json*> members(names.size(), nullptr);
  if (record.is_array()) {
    // An array record must hold exactly one value per name; an object's extra members are ignored
    // and its missing ones stay null.
    if (record.size() != names.size()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i)
      members[i] = &record[i];
    return members;
  }
  if (!record.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto found = record.find(std::string(names[i]));
    if (found != record.end()) members[i] = &*found;
  }
  return members;
}

} // namespace

std::optional<WingetExport> parse_winget_export(std::string_view bytes) {
  auto document = parse_json_strict(bytes);
  if (!document) return std::nullopt;
  auto top = record_members(*document, {"Sources"});
  if (!top || (*top)[0] == nullptr || !(*top)[0]->is_array()) return std::nullopt;
  WingetExport result;
  for (const auto& source : *(*top)[0]) {
    auto members = record_members(source, {"Packages"});
    // A malformed source or package rejects the whole export rather than being skipped.
    if (!members || (*members)[0] == nullptr || !(*members)[0]->is_array()) return std::nullopt;
    std::vector<WingetExportPackage> list;
    for (const auto& package : *(*members)[0]) {
      auto fields = record_members(package, {"PackageIdentifier", "Version"});
      if (!fields || (*fields)[0] == nullptr || !(*fields)[0]->is_string()) return std::nullopt;
      WingetExportPackage entry{(*fields)[0]->get<std::string>(), std::nullopt};
      // A missing or null Version leaves the version absent; any other value that is not a string
      // rejects the document.
      if (const auto* version = (*fields)[1]; version != nullptr && !version->is_null()) {
        if (!version->is_string()) return std::nullopt;
        entry.version = version->get<std::string>();
      }
      list.push_back(std::move(entry));
    }
    result.sources.push_back(std::move(list));
  }
  return result;
}

} // namespace quillvane_platform::linux_host::inventory
