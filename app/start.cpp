#include "app/start.hpp"

#include "app/application.hpp"
#include "app/assets.hpp"
#include "app/components/key_value_store.hpp"
#include "app/components/log_file.hpp"
#include "app/components/process.hpp"
#include "app/components/single_instance.hpp"
#include "app/components/updater/updater.hpp"
#include "app/components/window_state.hpp"
#include "app/configuration.hpp"
#include "app/runtime.hpp"
#include "app/services/application_uninstall_catalog.hpp"
#include "app/setup.hpp"
#include "app/shell/browser_transport.hpp"
#include "app/shell/desktop_shell.hpp"
#include "platform/support/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

namespace quillvane_lib::start {
namespace {

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = components::log_file::format_line(msg);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A pipe or a file would otherwise hold lines until exit; whoever follows
    // the output must see each record when it happens.
    std::fflush(stdout);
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

} // namespace

int run(const std::vector<std::string>& arguments) {
  runtime::limit_allocator_arenas();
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
    // Before any thread of ours starts, so that every stop request reaches the
    // transport's wait.
    shell::browser_transport::claim_stop_signals();
  }
  auto config = generated_context();
  auto folders = resolve_application_folders(config.identifier);
  if (!folders) {
    std::fprintf(stderr, "QuillVane failed to start %s\n", folders.error().c_str());
    return 101;
  }
  // Single instance comes first on the desktop path: a second start hands its
  // working directory and arguments to the running instance and ends with 0
  // here, before any later component opens a file. The browser transport is
  // for headless use and tests, where several may run side by side.
  auto lookup = std::make_shared<shell::main_window::WindowLookup>();
  std::shared_ptr<components::single_instance::InstanceGuard> instance;
  if (!serve) {
    components::single_instance::Options options;
    options.runtime_folder = folders->runtime;
    options.identifier = config.identifier;
    char* cwd = ::getcwd(nullptr, 0);
    options.handover.working_directory = cwd == nullptr ? std::string() : std::string(cwd);
    std::free(cwd);
    options.handover.arguments = arguments;
    // Hand-overs run on the main loop; before the window exists the lookup
    // finds nothing and the request is logged as such.
    options.callback = [lookup](std::vector<std::string> args, std::string directory) {
      const shell::main_window::WindowLookup none = [](std::string_view) {
        return static_cast<shell::main_window::Window*>(nullptr);
      };
      handle_secondary_instance(*lookup ? *lookup : none, args, directory);
    };
    options.post = &shell::desktop_shell::post_to_main_thread;
    auto claimed = components::single_instance::claim(std::move(options));
    if (!claimed) {
      std::fprintf(stderr, "QuillVane failed to start: %s\n", claimed.error().c_str());
      return 101;
    }
    if (std::holds_alternative<components::single_instance::HandedOver>(*claimed)) return 0;
    instance =
        std::move(std::get<std::unique_ptr<components::single_instance::InstanceGuard>>(*claimed));
  }

  quillvane_platform::logging::set_level(quillvane_platform::logging::Level::Info);
  quillvane_platform::logging::add_sink(std::make_shared<StdoutSink>());
  quillvane_platform::logging::add_sink(std::make_shared<components::log_file::RotatingLogFile>(
      folders->logs(), config.package.name));
  auto app = std::make_shared<Application>(std::move(config), *folders);
  if (instance) app->manage(instance);
  app->manage(std::make_shared<components::key_value_store::KeyValueStores>(folders->config));
  components::updater::manage_updater(*app);

  app->manage(std::make_shared<
              services::application_uninstall_catalog::ApplicationUninstallCatalogCache>());
  auto process_control = std::make_shared<components::process::ProcessControl>(arguments);
  app->manage(process_control);

  if (serve) {
    if (auto prepared = prepare_application(*app); !prepared) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   prepared.error().c_str());
      return 101;
    }
    return shell::browser_transport::serve_main(app, port);
  }

  // The desktop shell: the display is opened while the components are set
  // up; the setup hook runs once the window "main" exists.
  if (auto display = shell::desktop_shell::open_display(); !display) {
    std::fprintf(stderr, "QuillVane failed to start: %s\n", display.error().c_str());
    return 101;
  }
  auto window_states =
      std::make_shared<components::window_state::WindowStateComponent>(folders->config);
  shell::desktop_shell::DesktopHooks hooks;
  hooks.window_created = [window_states](shell::main_window::Window& window) {
    window_states->window_created(window);
  };
  hooks.setup = [&app, lookup, process_control,
                 window_states](const shell::main_window::WindowLookup& windows) {
    *lookup = windows;
    // A restart or exit asked by the front end records the window first
    // (those commands arrive on the main thread, like every window call).
    process_control->set_before_exit([lookup, window_states] {
      if (auto* window = (*lookup)(kMainWindowLabel)) window_states->program_exiting({window});
    });
    return setup_application(*app, windows);
  };
  hooks.window_closing = [window_states](shell::main_window::Window& window) {
    window_states->program_exiting({&window});
  };
  const int status = shell::desktop_shell::run_desktop(app, std::move(hooks));
  *lookup = nullptr;
  // Work still running on other threads ends with the process; nothing waits for it.
  if (instance) instance->release();
  quillvane_platform::logging::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

} // namespace quillvane_lib::start
