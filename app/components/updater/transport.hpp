#pragma once
// The updater's HTTPS client: one blocking GET at a time, https only (the
// redirects too), with the caller's headers, a timeout and a stop check.
// Each call owns its own client handle; calls may run on several threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using CURL = void;

namespace quillvane_lib::components::updater {

using Header = std::pair<std::string, std::string>;

struct Transfer {
  std::string url;
  const std::vector<Header>* headers = nullptr;
  std::string accept;
  std::uint64_t timeout_ms = 0;
  // When set, the only certificate authorities trusted (a PEM file).
  std::optional<std::filesystem::path> trusted_ca_file;
  std::string user_agent;
  // Called once with the final status and the announced length before any
  // body byte; false stops the transfer.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_response;
  // Called with each piece of the body; false stops the transfer.
  std::function<bool(std::span<const char>)> on_data;
  std::function<bool()> stop;

  // Set by the callbacks when they stop the transfer.
  std::string abort_reason;
  bool responded = false;
  CURL* curl = nullptr;
};

bool is_https(std::string_view url);

// One HTTPS GET. Answers the final status; redirects are followed a few
// times and only to https addresses.
std::expected<long, std::string> https_get(Transfer& t);

} // namespace quillvane_lib::components::updater
