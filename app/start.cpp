#include "app/start.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "app/application.hpp"
#include "app/assets.hpp"
#include "app/configuration.hpp"
#include "app/services/application_uninstall_catalog.hpp"
#include "app/setup.hpp"
#include "app/shell/browser_transport.hpp"
#include "app/shell/key_value_store.hpp"
#include "app/shell/log_file.hpp"
#include "app/shell/process.hpp"
#include "app/shell/updater.hpp"
#include "platform/support/logging.hpp"

namespace quillvane_lib::start {
namespace {

using quillvane_platform::logging::LogLine;

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = shell::log_file::format_line(msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

struct ContextJob {
  std::optional<configuration::BuiltInConfiguration> config;
};

void* build_context(void* job) {
  static_cast<ContextJob*>(job)->config =
      configuration::build_builtin_configuration(assets::embedded_asset_table());
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack.
configuration::BuiltInConfiguration generated_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  ContextJob job;
  if (pthread_create(&thread, &attr, &build_context, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_setname_np(thread, "generated-ctx");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!job.config) {
    std::fprintf(stderr, "creating the generated context failed\n");
    std::exit(101);
  }
  return std::move(*job.config);
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
  bool serve = false;
  std::uint16_t port = 0;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--serve") {
      serve = true;
    } else if (arguments[i] == "--port" && i + 1 < arguments.size()) {
      const unsigned long value = std::strtoul(arguments[++i].c_str(), nullptr, 10);
      if (value > 65535) {
        std::fprintf(stderr, "QuillVane failed to start: port out of range\n");
        return 101;
      }
      port = static_cast<std::uint16_t>(value);
    }
  }
  if (serve) {
    // Blocked before any thread starts, so that only the transport's wait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  auto config = generated_context();
  auto folders = resolve_application_folders(config.identifier);
  if (!folders) {
    std::fprintf(stderr, "QuillVane failed to start %s\n", folders.error().c_str());
    return 101;
  }
  quillvane_platform::logging::set_level(quillvane_platform::logging::Level::Info);
  quillvane_platform::logging::add_sink(std::make_shared<StdoutSink>());
  quillvane_platform::logging::add_sink(
      std::make_shared<shell::log_file::RotatingLogFile>(folders->logs(), config.package.name));
  auto app = std::make_shared<Application>(std::move(config), *folders);
  app->manage(std::make_shared<shell::key_value_store::KeyValueStores>(folders->config));
  shell::updater::manage_updater(*app);

  app->manage(std::make_shared<services::application_uninstall_catalog::ApplicationUninstallCatalogCache>());
  app->manage(std::make_shared<shell::process::ProcessControl>(arguments));

  if (auto prepared = prepare_application(*app); !prepared) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 prepared.error().c_str());
    return 101;
  }

  if (serve) return shell::browser_transport::serve_main(app, port);
  std::fprintf(stderr, "QuillVane failed to start: the desktop window is not available in this build; use --serve\n");
  return 101;
}

}  // namespace quillvane_lib::start
