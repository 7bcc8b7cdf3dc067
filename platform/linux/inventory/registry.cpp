/*
 * Reads Wine's text registry hives into in-memory trees and serves read-only keys over them.
 * parse_registry_text turns the file into a flat node vector whose root is node 0, with each node
 * indexing its children by lower-cased name. Key headers create paths, value lines attach to the
 * latest key, and any unreadable line marks the hive damaged. load_hive stats the prefix's hive
 * file and reuses a cached parse while the file's stamp is unchanged; a missing prefix or file
 * yields a skeleton that holds only the uninstall keys. open_registry_key and
 * RegistryKey::open_subkey walk names case-insensitively and follow link keys. They build a
 * "hive:path" string that is checked against the injected fault lists, which one mutex guards.
 */
#include "platform/linux/inventory/registry.hpp"

#include "platform/error.hpp"
#include "platform/linux/known_directories.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unordered_map>

namespace quillvane_platform::linux_host::inventory {

namespace {
// Declared ahead because load_hive calls it before its definition further down.
std::optional<std::filesystem::path> hive_file(RegistryHive hive);
} // namespace

namespace fs = std::filesystem;
using support::ascii_iequals;
using support::ascii_lower;

// children keeps insertion order for listings, while child_by_name maps the same indexes for
// lookups. filetime is in 100 ns units.
struct RegistryNode {
  std::string name;
  std::uint64_t filetime = 0;
  bool link = false;
  std::vector<RegistryValue> values;
  std::vector<std::uint32_t> children;
  std::unordered_map<std::string, std::uint32_t> child_by_name; // ASCII lower case
};

// damaged makes every listing of the hive incomplete. hive_word selects both the link prefix and
// the fault-path prefix.
struct RegistryHiveData {
  std::vector<RegistryNode> nodes; // 0 is the root
  bool damaged = false;
  std::string hive_word; // "machine" or "user"
};

namespace {

// Created in every skeleton, so a hive without a file still opens this key.
constexpr std::string_view kUninstallKey = R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)";

// ------------------------------------------------------------ escapes

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Above the BMP a code point becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, which gives 0xD83D then 0xDE00. A value past 0x10FFFF becomes U+FFFD.
void push_code_point(std::vector<std::uint16_t>& units, char32_t c) {
  if (c >= 0x10000 && c <= 0x10FFFF) {
    c -= 0x10000;
    units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
    units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    units.push_back(static_cast<std::uint16_t>(c > 0x10FFFF ? 0xFFFD : c));
  }
}

// Decodes a string body up to its closing quote (exclusive). `end` receives
// the position of that quote; none when the body never closes.
std::optional<std::string> decode_quoted(std::string_view text, std::size_t start,
                                         std::size_t& end) {
  // Escapes are gathered as UTF-16 units, so \x escapes that encode surrogate halves pair up
  // before the conversion to UTF-8.
  std::vector<std::uint16_t> units;
  std::size_t at = start;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      end = at;
      return support::utf16_to_utf8(units);
    }
    if (c != '\\') {
      std::size_t length = 1;
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) {
        units.push_back(byte);
      } else {
        // UTF-8 in a hive written by another tool is taken as it stands.
        const char32_t cp = support::decode_utf8_at(text, at, length);
        push_code_point(units, cp);
      }
      at += length;
      continue;
    }
    // A back slash as the last character leaves the body unclosed.
    if (at + 1 >= text.size()) return std::nullopt;
    const char e = text[at + 1];
    at += 2;
    switch (e) {
    case 'a': units.push_back(7); break;
    case 'b': units.push_back(8); break;
    case 'e': units.push_back(27); break;
    case 'f': units.push_back(12); break;
    case 'n': units.push_back(10); break;
    case 'r': units.push_back(13); break;
    case 't': units.push_back(9); break;
    case 'v': units.push_back(11); break;
    // Takes up to four hex digits as one unit: "\x263a" gives 0x263A. A "\x" with no digits keeps
    // a literal 'x'.
    case 'x': {
      unsigned value = 0;
      int digits = 0;
      while (digits < 4 && at < text.size() && is_hex(text[at])) {
        value = value * 16 + hex_value(text[at]);
        ++at;
        ++digits;
      }
      if (digits == 0)
        units.push_back('x');
      else
        units.push_back(static_cast<std::uint16_t>(value));
      break;
    }
    default:
      // Takes up to three octal digits: "\101" gives 65 ('A'). The largest value, 0777, still fits
      // in a unit.
      if (e >= '0' && e <= '7') {
        auto value = static_cast<unsigned>(e - '0');
        int digits = 1;
        while (digits < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7') {
          value = value * 8 + static_cast<unsigned>(text[at] - '0');
          ++at;
          ++digits;
        }
        units.push_back(static_cast<std::uint16_t>(value));
      } else {
        units.push_back(static_cast<unsigned char>(e));
      }
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------ building

std::uint32_t child_of(RegistryHiveData& hive, std::uint32_t parent, std::string_view name,
                       bool create) {
  // Lookups use the lower-cased name, but a new child keeps its first spelling for listings.
  // Without create, an absent child gives UINT32_MAX.
  const std::string key = ascii_lower(name);
  auto& node = hive.nodes[parent];
  if (auto found = node.child_by_name.find(key); found != node.child_by_name.end())
    return found->second;
  if (!create) return UINT32_MAX;
  const auto index = static_cast<std::uint32_t>(hive.nodes.size());
  RegistryNode child;
  child.name = std::string(name);
  hive.nodes.push_back(std::move(child));
  // Indexes hive.nodes again rather than using `node`, because push_back may have reallocated the
  // vector and left that reference dangling.
  hive.nodes[parent].child_by_name.emplace(key, index);
  hive.nodes[parent].children.push_back(index);
  return index;
}

// Empty pieces are dropped, so "\A\\B\" gives ["A", "B"]. An empty path gives no parts, which
// means the root.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('\\', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                          : slash - start);
    if (!piece.empty()) parts.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Creates every missing key along the path and returns the last one, or the root (0) for an empty
// path.
std::uint32_t ensure_path(RegistryHiveData& hive, std::string_view path) {
  std::uint32_t node = 0;
  for (const auto part : split_path(path))
    node = child_of(hive, node, part, true);
  return node;
}

// Seconds since 1970 to a FILETIME count (100 ns since 1601).
std::uint64_t filetime_from_unix(std::uint64_t seconds) {
  // 11644473600 is the number of seconds from 1601 to 1970, so 0 maps to 116444736000000000.
  return (seconds + 11644473600ULL) * 10000000ULL;
}

// Spaces, tabs and commas between bytes are skipped, and each byte needs two hex digits. "01,0a"
// gives 0x01 0x0A, and "1,2" gives none. Empty text gives empty bytes.
std::optional<std::string> parse_hex_bytes(std::string_view text) {
  std::string bytes;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ','))
      ++at;
    if (at >= text.size()) break;
    if (at + 1 >= text.size() || !is_hex(text[at]) || !is_hex(text[at + 1])) return std::nullopt;
    bytes.push_back(static_cast<char>(hex_value(text[at]) * 16 + hex_value(text[at + 1])));
    at += 2;
  }
  return bytes;
}

// One value line ("name"=data or @=data); none when it cannot be read.
std::optional<RegistryValue> parse_value_line(std::string_view line) {
  // An "@" line keeps an empty name, which value("") later matches.
  RegistryValue value;
  std::size_t at = 0;
  if (line.starts_with("@")) {
    at = 1;
  } else if (line.starts_with("\"")) {
    std::size_t end = 0;
    auto name = decode_quoted(line, 1, end);
    if (!name) return std::nullopt;
    value.name = std::move(*name);
    at = end + 1;
  } else {
    return std::nullopt;
  }
  // The name must be followed directly by '='; blanks are not allowed around it.
  if (at >= line.size() || line[at] != '=') return std::nullopt;
  auto data = line.substr(at + 1);
  auto read_text = [&](std::string_view rest, std::uint32_t type) -> bool {
    if (!rest.starts_with("\"")) return false;
    std::size_t end = 0;
    auto text = decode_quoted(rest, 1, end);
    if (!text) return false;
    value.type = type;
    value.data = std::move(*text);
    value.is_text = true;
    return true;
  };
  if (data.starts_with("\"")) {
    if (!read_text(data, kRegSz)) return std::nullopt;
    return value;
  }
  // The type is hex between "str(" and "):", so "str(7):" stores REG_MULTI_SZ text.
  if (data.starts_with("str(")) {
    const auto close = data.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    std::uint32_t type = 0;
    const auto digits = data.substr(4, close - 4);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), type, 16).ptr !=
        digits.data() + digits.size())
      return std::nullopt;
    if (!read_text(data.substr(close + 2), type)) return std::nullopt;
    return value;
  }
  // Stored as four little-endian bytes: "dword:0000007b" gives 7b 00 00 00, which
  // read_registry_dword expects.
  if (data.starts_with("dword:")) {
    const auto digits = data.substr(6);
    std::uint32_t number = 0;
    if (digits.empty() ||
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 16).ptr !=
            digits.data() + digits.size())
      return std::nullopt;
    value.type = kRegDword;
    for (int i = 0; i < 4; ++i)
      value.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return value;
  }
  // Bytes are kept raw with is_text false. "hex:" is REG_BINARY and "hex(N):" gives type N in hex.
  if (data.starts_with("hex")) {
    std::string_view rest = data.substr(3);
    std::uint32_t type = kRegBinary;
    if (rest.starts_with("(")) {
      const auto close = rest.find(')');
      if (close == std::string_view::npos) return std::nullopt;
      const auto digits = rest.substr(1, close - 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), type, 16).ptr !=
          digits.data() + digits.size())
        return std::nullopt;
      rest = rest.substr(close + 1);
    }
    if (!rest.starts_with(":")) return std::nullopt;
    auto bytes = parse_hex_bytes(rest.substr(1));
    if (!bytes) return std::nullopt;
    value.type = type;
    value.data = std::move(*bytes);
    return value;
  }
  return std::nullopt;
}

// The key header "[path] seconds"; none when it cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> parse_key_line(std::string_view line) {
  // The path ends at the first ']' that is not escaped.
  std::size_t at = 1;
  // Escape pairs are copied whole, so "\]" does not close the path and an escaped back slash stays
  // paired for decoding.
  std::string raw;
  bool closed = false;
  while (at < line.size()) {
    if (line[at] == '\\' && at + 1 < line.size()) {
      raw.append(line.substr(at, 2));
      at += 2;
      continue;
    }
    if (line[at] == ']') {
      closed = true;
      break;
    }
    raw.push_back(line[at]);
    ++at;
  }
  if (!closed) return std::nullopt;
  // Key paths use the string escapes; the separator is an escaped back slash.
  std::string quoted = raw + "\"";
  std::size_t end = 0;
  auto path = decode_quoted(quoted, 0, end);
  if (!path) return std::nullopt;
  std::uint64_t seconds = 0;
  auto rest = line.substr(at + 1);
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  // The conversion result is ignored: a missing or non-numeric tail leaves the time at 0 seconds.
  if (!rest.empty()) std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
  return std::pair{std::move(*path), seconds};
}

// Builds the hive served for a missing file. The machine hive also gets the Wow6432Node uninstall
// path, so its 32-bit view opens as well.
RegistryHiveData skeleton(RegistryHive hive) {
  RegistryHiveData data;
  data.nodes.emplace_back();
  data.hive_word = hive == RegistryHive::LocalMachine ? "machine" : "user";
  ensure_path(data, kUninstallKey);
  if (hive == RegistryHive::LocalMachine) {
    ensure_path(data, R"(Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall)");
  }
  return data;
}

// ------------------------------------------------------------ faults

std::mutex& faults_mutex() {
  // Function-local statics are built on first use; every reader and writer of faults() holds this
  // mutex.
  static std::mutex mutex;
  return mutex;
}
RegistryFaults& faults() {
  static RegistryFaults value;
  return value;
}
// Chooses the list through a member pointer. Paths must match exactly, which works because
// set_registry_faults lower-cases the lists.
bool has_fault(const std::vector<std::string> RegistryFaults::*list, const std::string& path) {
  std::lock_guard lock(faults_mutex());
  const auto& entries = faults().*list;
  return std::find(entries.begin(), entries.end(), path) != entries.end();
}

// ------------------------------------------------------------ hive cache

struct FileStamp {
  // A change in any field (a replaced file, a rewrite, a metadata change) misses the cache and
  // forces a re-parse.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CachedHive {
  FileStamp stamp;
  std::shared_ptr<const RegistryHiveData> data;
};

struct LoadedHive {
  // A null here makes open_registry_key report EIO.
  std::shared_ptr<const RegistryHiveData> data; // null: the hive cannot be read
};

LoadedHive load_hive(RegistryHive hive) {
  static std::mutex mutex;
  static std::map<std::string, CachedHive> cache;
  const auto file = hive_file(hive);
  const std::string word = hive == RegistryHive::LocalMachine ? "machine" : "user";
  struct stat st {};
  // With no prefix, or with a missing file or directory, the shared skeleton is served. Any other
  // stat error, such as EACCES, makes the hive unreadable. errno is only consulted when stat
  // actually ran.
  if (!file || ::stat(file->c_str(), &st) != 0) {
    if (file && errno != ENOENT && errno != ENOTDIR) return {};
    // Built once and shared by all callers, since skeletons never change.
    static const auto kMachine =
        std::make_shared<const RegistryHiveData>(skeleton(RegistryHive::LocalMachine));
    static const auto kUser =
        std::make_shared<const RegistryHiveData>(skeleton(RegistryHive::CurrentUser));
    return {hive == RegistryHive::LocalMachine ? kMachine : kUser};
  }
  const FileStamp stamp{
      st.st_dev, st.st_ino, st.st_size,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
  {
    // The lock covers only the lookup, so two threads may parse the same file at once. Each gets a
    // complete hive, and the later insertion stays cached.
    std::lock_guard lock(mutex);
    if (auto found = cache.find(file->string());
        found != cache.end() && found->second.stamp == stamp) {
      return {found->second.data};
    }
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  auto parsed = parse_registry_text(buffer.str());
  if (!parsed) return {};
  // parse_registry_text always writes "machine", so the word is corrected while the data is still
  // unshared, before it enters the cache.
  auto data = std::const_pointer_cast<RegistryHiveData>(parsed->data);
  data->hive_word = word;
  std::lock_guard lock(mutex);
  // Replacing an entry leaves keys that hold the old pointer on the old data.
  cache[file->string()] = CachedHive{stamp, parsed->data};
  return {parsed->data};
}

// Joins with a back slash only when both sides are non-empty: "" and "A" give "a", while
// "software" and "Wine" give "software\wine".
std::string join_lower(std::string_view a, std::string_view b) {
  std::string out = ascii_lower(a);
  if (!out.empty() && !b.empty()) out.push_back('\\');
  out += ascii_lower(b);
  return out;
}

// Follows a link node to its target inside the same hive, at most a few hops.
std::optional<std::uint32_t> follow_link(const RegistryHiveData& hive, std::uint32_t node,
                                         std::string& path) {
  // At most 8 hops. A longer chain or a cycle stops there and returns the node it reached, which
  // may still be a link.
  for (int hop = 0; hop < 8 && hive.nodes[node].link; ++hop) {
    const RegistryValue* target = nullptr;
    // No break, so the last matching value wins, although parsing already merges duplicate names.
    for (const auto& value : hive.nodes[node].values) {
      if (ascii_iequals(value.name, "SymbolicLinkValue")) target = &value;
    }
    if (target == nullptr) return std::nullopt;
    // The target may be stored as text or as UTF-16LE bytes.
    std::string text =
        target->is_text ? target->data : support::utf16le_bytes_to_utf8(target->data);
    // Only targets inside this hive are followed. In the machine hive,
    // "\Registry\Machine\System\ControlSet001" leaves "System\ControlSet001". In the user hive,
    // the component after the prefix (the SID) is skipped as well.
    const std::string prefix =
        hive.hive_word == "machine" ? R"(\registry\machine\)" : R"(\registry\user\)";
    if (!support::ascii_istarts_with(text, prefix)) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(prefix.size());
    if (hive.hive_word == "user") { // past the user's SID
      const auto slash = rest.find('\\');
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    std::uint32_t at = 0;
    // The target is walked from the root without following links on the way; only the node it
    // lands on is rechecked by the outer loop.
    for (const auto part : split_path(rest)) {
      auto& children = hive.nodes[at].child_by_name;
      auto found = children.find(ascii_lower(part));
      if (found == children.end()) return std::nullopt;
      at = found->second;
    }
    node = at;
    // The path becomes the target's path, so fault checks and later subkeys see the resolved
    // location.
    path = ascii_lower(rest);
  }
  return node;
}

std::expected<std::uint32_t, RegistryError> walk(const RegistryHiveData& hive, std::uint32_t from,
                                                 std::string_view subpath, std::string& path) {
  std::uint32_t node = from;
  // Each component is looked up, appended to the path, and resolved through links. A missing name
  // or a dangling link gives ENOENT. An empty subpath returns `from` unchanged.
  for (const auto part : split_path(subpath)) {
    const auto& children = hive.nodes[node].child_by_name;
    auto found = children.find(ascii_lower(part));
    if (found == children.end()) return std::unexpected(RegistryError{ENOENT});
    node = found->second;
    path = join_lower(path, part);
    auto resolved = follow_link(hive, node, path);
    if (!resolved) return std::unexpected(RegistryError{ENOENT});
    node = *resolved;
  }
  return node;
}

} // namespace

std::string RegistryError::text() const {
  return io_error_text(code);
}

RegistryKey::RegistryKey(std::shared_ptr<const RegistryHiveData> hive, std::uint32_t node,
                         std::string path)
    : hive_(std::move(hive)), node_(node), path_(std::move(path)) {}

std::expected<RegistryKeyInfo, RegistryError> RegistryKey::info() const {
  // The fault check comes before any read, so a refused key reports EIO even though its node
  // exists.
  if (has_fault(&RegistryFaults::refuse_info, path_)) return std::unexpected(RegistryError{EIO});
  const auto& node = hive_->nodes[node_];
  RegistryKeyInfo info;
  // The 64-bit count is split into low and high 32-bit halves.
  info.last_write = FileTime{static_cast<std::uint32_t>(node.filetime & 0xFFFFFFFFu),
                             static_cast<std::uint32_t>(node.filetime >> 32)};
  info.subkey_count = static_cast<std::uint32_t>(node.children.size());
  info.value_count = static_cast<std::uint32_t>(node.values.size());
  return info;
}

SubkeyListing RegistryKey::subkeys() const {
  SubkeyListing listing;
  const auto& node = hive_->nodes[node_];
  listing.names.reserve(node.children.size());
  for (const auto child : node.children)
    listing.names.push_back(hive_->nodes[child].name);
  // The names are still returned; only the flag tells the caller that the list cannot be trusted
  // as complete.
  if (hive_->damaged || has_fault(&RegistryFaults::break_listing, path_)) listing.complete = false;
  return listing;
}

std::expected<RegistryKey, RegistryError> RegistryKey::open_subkey(std::string_view name) const {
  // The hive word holds no colon, so the first ':' separates it from the path. The walk resumes
  // from that path, so the child's path stays complete from the hive root, or becomes the link
  // target when a link is followed.
  const auto colon = path_.find(':');
  std::string path = path_.substr(colon + 1);
  auto node = walk(*hive_, node_, name, path);
  if (!node) return std::unexpected(node.error());
  std::string full = path_.substr(0, colon + 1) + path;
  if (has_fault(&RegistryFaults::refuse_open, full)) return std::unexpected(RegistryError{EACCES});
  return RegistryKey(hive_, *node, std::move(full));
}

const RegistryValue* RegistryKey::value(std::string_view name) const {
  // A linear, case-insensitive scan over the node's values.
  for (const auto& value : hive_->nodes[node_].values) {
    if (ascii_iequals(value.name, name)) return &value;
  }
  return nullptr;
}

namespace {
// The hive files of the current prefix: none without a prefix.
std::optional<fs::path> hive_file(RegistryHive hive) {
  // With no prefix there is no file, and load_hive then serves the skeleton.
  auto prefix = wine_prefix();
  if (!prefix) return std::nullopt;
  return *prefix / (hive == RegistryHive::LocalMachine ? "system.reg" : "user.reg");
}
} // namespace

std::expected<RegistryKey, RegistryError>
open_registry_key(RegistryHive hive, std::string_view subkey, RegistryView view) {
  auto loaded = load_hive(hive);
  if (!loaded.data) return std::unexpected(RegistryError{EIO});
  std::string path_text(subkey);
  // For the machine hive's 32-bit view, "Software\X" becomes "Software\Wow6432Node\X" and a bare
  // "Software" becomes "Software\Wow6432Node". Paths already under Wow6432Node or Classes stay as
  // named, as do other views and the user hive.
  if (hive == RegistryHive::LocalMachine && view == RegistryView::View32) {
    // The 32-bit view of the machine's Software lives below Wow6432Node.
    auto parts = split_path(subkey);
    if (!parts.empty() && ascii_iequals(parts[0], "Software") &&
        (parts.size() < 2 ||
         (!ascii_iequals(parts[1], "Wow6432Node") && !ascii_iequals(parts[1], "Classes")))) {
      path_text = "Software\\Wow6432Node";
      for (std::size_t i = 1; i < parts.size(); ++i)
        path_text += "\\" + std::string(parts[i]);
    }
  }
  std::string path;
  auto node = walk(*loaded.data, 0, path_text, path);
  if (!node) return std::unexpected(node.error());
  // An empty subkey gives "machine:" or "user:", which names the root in the fault lists.
  std::string full = loaded.data->hive_word + ":" + path;
  if (has_fault(&RegistryFaults::refuse_open, full)) return std::unexpected(RegistryError{EACCES});
  return RegistryKey(loaded.data, *node, std::move(full));
}

std::optional<std::string> read_optional_registry_string(const RegistryKey& key,
                                                         std::string_view name) {
  const auto* value = key.value(name);
  if (value == nullptr) return std::nullopt;
  if (value->type != kRegSz && value->type != kRegExpandSz && value->type != kRegMultiSz)
    return std::nullopt;
  std::string text = value->is_text ? value->data : support::utf16le_bytes_to_utf8(value->data);
  // Trailing NULs go first, so the multi-string "a\0b\0\0" becomes "a\nb" with no trailing line
  // feeds.
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

std::optional<std::uint32_t> read_registry_dword(const RegistryKey& key, std::string_view name) {
  const auto* value = key.value(name);
  // Needs exactly four raw bytes. Bytes 7b 00 00 00 read as 123 for REG_DWORD and as 0x7B000000
  // for the big-endian type.
  if (value == nullptr || value->is_text || value->data.size() != 4) return std::nullopt;
  const auto b = [&](int i) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(value->data[static_cast<std::size_t>(i)]));
  };
  if (value->type == kRegDword) return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  if (value->type == kRegDwordBigEndian) return b(3) | (b(2) << 8) | (b(1) << 16) | (b(0) << 24);
  return std::nullopt;
}

std::optional<std::string> unescape_registry_string(std::string_view body) {
  std::string quoted = std::string(body) + "\"";
  std::size_t end = 0;
  auto text = decode_quoted(quoted, 0, end);
  // The end check rejects a body with an unescaped quote: for a"b, decoding stops at index 1, not
  // 3.
  if (!text || end != body.size()) return std::nullopt;
  return text;
}

std::optional<ParsedHive> parse_registry_text(std::string_view text) {
  constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
  // The rest of the header line is not checked.
  if (!text.starts_with(kHeader)) return std::nullopt;
  auto data = std::make_shared<RegistryHiveData>();
  data->nodes.emplace_back();
  data->hive_word = "machine";
  // Holds the key of the latest header. It is empty before the first header and after an
  // unreadable one, so value lines there count as damage.
  std::optional<std::uint32_t> current;
  std::size_t at = text.find('\n');
  at = at == std::string_view::npos ? text.size() : at + 1;
  bool damaged = false;
  std::string joined;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = terminated ? end + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A hex value continues on the next line after a trailing back slash.
    if (!joined.empty() ||
        (line.ends_with("\\") && (line.find("=hex") != std::string_view::npos))) {
      std::string_view piece = line;
      if (!joined.empty()) {
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
          piece.remove_prefix(1);
      }
      if (piece.ends_with("\\")) {
        joined.append(piece.substr(0, piece.size() - 1));
        // A continuation on a last line that has no newline means the file broke off.
        if (!terminated) damaged = true;
        continue;
      }
      joined.append(piece);
      line = joined;
    }
    // Copied because `line` may view `joined`, which is cleared on the next line.
    const std::string owned(line);
    joined.clear();
    std::string_view view(owned);
    // The last line counts as damage when it lacks a newline, even if it reads correctly.
    if (!terminated && !view.empty()) damaged = true; // the file broke off
    if (view.empty() || view.front() == ';') continue;
    if (view.front() == '[') {
      auto key = parse_key_line(view);
      if (!key) {
        damaged = true;
        current.reset();
        continue;
      }
      // Creates the key with all its ancestors. A repeated header reaches the same node
      // case-insensitively and overwrites its time.
      current = ensure_path(*data, key->first);
      data->nodes[*current].filetime = filetime_from_unix(key->second);
      continue;
    }
    if (view.front() == '#') {
      if (!current) continue;
      // A "#time=" that is not fully hex is ignored, and other '#' lines are skipped without
      // marking damage.
      if (view.starts_with("#time=")) {
        std::uint64_t filetime = 0;
        const auto digits = view.substr(6);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), filetime, 16).ptr ==
            digits.data() + digits.size()) {
          data->nodes[*current].filetime = filetime;
        }
      } else if (view == "#link") {
        data->nodes[*current].link = true;
      }
      continue;
    }
    auto value = parse_value_line(view);
    if (!value || !current) {
      damaged = true;
      continue;
    }
    auto& values = data->nodes[*current].values;
    // A repeated value name, compared case-insensitively, replaces the earlier value in its
    // original position, so the later line wins.
    auto same = std::find_if(values.begin(), values.end(), [&](const RegistryValue& v) {
      return ascii_iequals(v.name, value->name);
    });
    if (same != values.end())
      *same = std::move(*value);
    else
      values.push_back(std::move(*value));
  }
  // The file ended while a continuation was still open.
  if (!joined.empty()) damaged = true;
  data->damaged = damaged;
  return ParsedHive{data, damaged};
}

void set_registry_faults(RegistryFaults value) {
  std::lock_guard lock(faults_mutex());
  // Lower-cased so the lists compare equal to the lower-case paths that keys build.
  for (auto* list : {&value.refuse_open, &value.refuse_info, &value.break_listing}) {
    for (auto& path : *list)
      path = ascii_lower(path);
  }
  faults() = std::move(value);
}

void clear_registry_faults() {
  std::lock_guard lock(faults_mutex());
  faults() = RegistryFaults{};
}

} // namespace quillvane_platform::linux_host::inventory
