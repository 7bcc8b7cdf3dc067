/*
 * Turns paths into comparable index keys through the platform's path-text normalizer. It also
 * answers two questions on keys by plain string work: what a key's parent key is, and whether one
 * key lies at or below another.
 */
#include "core/storage/index/models.hpp"

#include "platform/support/path_text.hpp"

namespace quillvane_core::storage::index {

namespace {
std::string index_key_text(std::string_view path_text);
} // namespace

std::string index_key(const std::filesystem::path& path) {
  return index_key_text(path.native());
}

namespace {
std::string index_key_text(std::string_view path_text) {
  return quillvane_platform::support::normalize_path_text(path_text);
}
} // namespace

std::optional<std::string_view> parent_key(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt; // a single relative name
  if (key.size() == 1) return std::nullopt;                 // "/"
  if (slash == 0) return key.substr(0, 1);                  // "/name" -> "/"
  return key.substr(0, slash);
}

bool key_is_under(std::string_view key, std::string_view root) {
  if (key.size() < root.size() || key.compare(0, root.size(), root) != 0) return false;
  if (key.size() == root.size()) return true;
  // The byte after the shared prefix must be a separator, so "/a/bc" is not under "/a/b". Under
  // "/" every key that begins with "/" counts.
  return root == "/" ? true : key[root.size()] == '/';
}

} // namespace quillvane_core::storage::index
