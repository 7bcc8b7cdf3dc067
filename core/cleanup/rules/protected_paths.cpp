#include "core/cleanup/rules/protected_paths.hpp"

#include "core/cleanup/rules/protected_names.hpp"
#include "platform/support/case_folding.hpp"
#include "platform/support/path_text.hpp"

namespace quillvane_core::cleanup::rules {

std::expected<std::vector<std::string>, std::string>
root_path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> components;
  std::size_t i = 0;
  if (!text.empty() && text.front() == '/') {
    components.emplace_back();
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + i, end - i);
    if (!quillvane_platform::support::is_valid_utf8(part)) {
      return std::unexpected("automatic cleanup requires Unicode path roots");
    }
    if (part == "." || part == "..")
      return std::unexpected("automatic cleanup requires normalized path roots");
    components.emplace_back(part);
    i = end;
    while (i < text.size() && text[i] == '/')
      ++i;
  }
  return components;
}

std::expected<void, std::string> check_root_ownership(const std::filesystem::path& root,
                                                      const std::filesystem::path& home) {
  auto root_parts = root_path_components(root);
  if (!root_parts) return std::unexpected(root_parts.error());
  auto home_parts = root_path_components(home);
  if (!home_parts) return std::unexpected(home_parts.error());
  if (root_parts->size() < home_parts->size()) return {};
  for (std::size_t i = 0; i < home_parts->size(); ++i) {
    if (!quillvane_platform::support::ascii_iequals((*home_parts)[i], (*root_parts)[i])) return {};
  }
  if (root_parts->size() == home_parts->size()) {
    return std::unexpected("automatic cleanup cannot own the user home directory");
  }
  const std::vector<std::string> below(
      root_parts->begin() + static_cast<std::ptrdiff_t>(home_parts->size()), root_parts->end());
  if (is_protected_user_content_name(below)) {
    return std::unexpected("automatic cleanup cannot own protected user content");
  }
  return {};
}

} // namespace quillvane_core::cleanup::rules
