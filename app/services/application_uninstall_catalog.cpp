/*
 * Logs the two warnings that the catalog cache raises when a store or a lookup fails, each under
 * its own event name with the error text; the logger is created once, on first use.
 */
#include "app/services/application_uninstall_catalog.hpp"

#include "platform/support/logging.hpp"

namespace quillvane_lib::services::application_uninstall_catalog {
namespace {

using quillvane_platform::logging::LogLine;

const quillvane_platform::logging::Logger& cache_log() {
  static const quillvane_platform::logging::Logger kLog(
      "quillvane_lib::services::application_uninstall_catalog");
  return kLog;
}

} // namespace

void log_write_failed(std::string_view error) {
  cache_log().warn(
      LogLine("application_uninstall_catalog_cache_write_failed").field("error", error));
}

void log_read_failed(std::string_view error) {
  cache_log().warn(
      LogLine("application_uninstall_catalog_cache_read_failed").field("error", error));
}

} // namespace quillvane_lib::services::application_uninstall_catalog
