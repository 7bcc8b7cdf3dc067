#pragma once
// The built-in configuration: everything the shell is told about the program
// before the first window opens. Fixed at build time; no file is read.
#include "app/assets.hpp"
#include "app/permissions.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_lib::configuration {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url; // a page of the embedded front end
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool visible = false;
  bool decorations = false;
  bool shadow = true;
  bool transparent = false;
  bool drag_drop_enabled = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
  bool general_autofill_enabled = true;
  bool allow_link_preview = true;
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey; // base64 of a two-line minisign public-key file
  std::string install_mode;
};

struct BuiltInConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string development_content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  UpdaterConfig updater;
  // 32 × 32 RGBA pixels of the product mark.
  std::vector<std::uint8_t> default_window_icon;
  permissions::PermissionTable permissions;
  assets::EmbeddedAssetTable assets;

  const WindowConfig* window(std::string_view label) const;
};

BuiltInConfiguration build_builtin_configuration(assets::EmbeddedAssetTable assets);

} // namespace quillvane_lib::configuration
