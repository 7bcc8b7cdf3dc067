#include "platform/linux/native_uninstall/executors.hpp"

#include "platform/linux/inventory/installer_products.hpp"
#include "platform/linux/native_uninstall/launch.hpp"
#include "platform/linux/native_uninstall/registered_command.hpp"
#include "platform/linux/native_uninstall/registration.hpp"
#include "platform/linux/native_uninstall/wine.hpp"
#include "platform/support/elapsed.hpp"
#include "platform/support/logging.hpp"

#include <cctype>

namespace quillvane_platform::linux_host::native_uninstall {

using contracts::failure;
using contracts::NativeRegistrationState;
using contracts::NativeUninstallFailureKind;
using contracts::NativeUninstallOutcome;
using contracts::NativeUninstallSuccess;

namespace {

const logging::Logger& appx_logger() {
  static const logging::Logger kLog("quillvane_platform::windows::native_uninstall::appx");
  return kLog;
}

std::unexpected<contracts::NativeUninstallFailure> changed() {
  return std::unexpected(failure(NativeUninstallFailureKind::RegistrationChanged));
}

std::unexpected<contracts::NativeUninstallFailure> native(std::uint32_t code) {
  return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, code));
}

constexpr std::string_view kAppxScriptHead =
    "\n$ProgressPreference = 'SilentlyContinue'\n"
    "$target = $env:QUILLVANE_APPX_PACKAGE_FULL_NAME\n"
    "$package = Get-AppxPackage -ErrorAction Stop |\n"
    "  Where-Object { $_.PackageFullName -ceq $target } |\n"
    "  Select-Object -First 1\n"
    "if ($null -eq $package) { exit 3 }\n";

std::string appx_presence_script() {
  return std::string(kAppxScriptHead) + "exit 0\n";
}

std::string appx_removal_script() {
  return std::string(kAppxScriptHead) +
         "Remove-AppxPackage -Package $package.PackageFullName -ErrorAction Stop\n";
}

std::string quoted_parameters(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text.push_back(' ');
    text += quote_command_line_argument(argument);
  }
  return text;
}

// Waits for the prefix's server to save the registry, ending early once the
// registration is gone from the saved files.
template <typename Query> void settle_registry(const Query& query) {
  const auto session = prefix_session();
  if (!session) return;
  wait_for_wine_server(*session, kWineServerWaitLimit, [&] {
    const auto state = query();
    return state && *state == NativeRegistrationState::Absent;
  });
}

// The final re-check of every executor.
template <typename Query> NativeUninstallOutcome final_check(const Query& query, bool restart) {
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Absent) return changed();
  return restart ? NativeUninstallSuccess::RestartRequired : NativeUninstallSuccess::Completed;
}

// ------------------------------------------------------------ Windows Installer

NativeUninstallOutcome uninstall_msi_product(const contracts::MsiUninstaller& request) {
  const auto query = [&] { return query_msi_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  // The code reaches msiexec's command line: only a braced GUID may.
  if (!is_product_code(request.product_code)) return changed();
  const auto system = windows_system_directory();
  if (!system) return std::unexpected(system.error());
  std::string parameters = "/x " + request.product_code + " /qn /norestart";
  if (!request.per_machine) parameters += " REBOOT=ReallySuppress";
  const auto exit = launch_through_shell((*system / "msiexec.exe").string(), parameters,
                                         "windows_msi", request.per_machine);
  if (!exit) return std::unexpected(exit.error());
  const auto restart = interpret_exit_code(*exit);
  if (!restart) return std::unexpected(restart.error());
  settle_registry(query);
  return final_check(query, *restart);
}

// ------------------------------------------------------------ packaged apps

contracts::NativeResult<std::uint32_t> run_appx_script(const std::string& script,
                                                       const std::string& package_full_name) {
  const auto powershell = windows_powershell_path();
  if (!powershell) return std::unexpected(powershell.error());
  // The name reaches the script through its environment only.
  return launch_through_shell(
      powershell->string(),
      quoted_parameters({"-NoProfile", "-NonInteractive", "-Command", script}), "windows_appx",
      false, {"QUILLVANE_APPX_PACKAGE_FULL_NAME=" + package_full_name});
}

NativeUninstallOutcome remove_appx_package(const contracts::AppxUninstaller& request) {
  const auto start = std::chrono::steady_clock::now();
  appx_logger().info(logging::LogLine("application_uninstall_appx_requested"));
  const auto outcome = [&]() -> NativeUninstallOutcome {
    const auto before = run_appx_script(appx_presence_script(), request.package_full_name);
    if (!before) return std::unexpected(before.error());
    if (*before == 3) return changed();
    if (*before != 0) return native(*before);
    const auto removal = run_appx_script(appx_removal_script(), request.package_full_name);
    if (!removal) return std::unexpected(removal.error());
    if (*removal != 0) return native(*removal);
    const auto after = run_appx_script(appx_presence_script(), request.package_full_name);
    if (!after) return std::unexpected(after.error());
    if (*after == 3) return NativeUninstallSuccess::Completed;
    if (*after == 0) return changed();
    return native(*after);
  }();
  if (outcome) {
    appx_logger().info(logging::LogLine("application_uninstall_appx_finished")
                           .field("outcome", "completed")
                           .field("elapsed_ms", support::elapsed_ms(start)));
  } else {
    appx_logger().warn(logging::LogLine("application_uninstall_appx_failed")
                           .field("platform_error", failure_word(outcome.error()))
                           .field("native_code", native_code_text(outcome.error()))
                           .field("elapsed_ms", support::elapsed_ms(start)));
  }
  return outcome;
}

contracts::NativeResult<NativeRegistrationState>
query_appx_registration_state(const contracts::AppxUninstaller& request) {
  const auto exit = run_appx_script(appx_presence_script(), request.package_full_name);
  if (!exit) return std::unexpected(exit.error());
  if (*exit == 0) return NativeRegistrationState::Present;
  if (*exit == 3) return NativeRegistrationState::Absent;
  return native(*exit);
}

// ------------------------------------------------------------ package managers

NativeUninstallOutcome uninstall_scoop_app(const contracts::ScoopUninstaller& request) {
  const auto query = [&] { return query_scoop_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  if (request.machine_scope)
    return std::unexpected(failure(NativeUninstallFailureKind::Unsupported));
  const auto powershell = windows_powershell_path();
  if (!powershell) return std::unexpected(powershell.error());
  const auto exit = launch_through_shell(
      powershell->string(),
      quoted_parameters({"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                         scoop_script_path(request.scoop_root).string(), "uninstall",
                         request.app_name}),
      "windows_scoop", false);
  if (!exit) return std::unexpected(exit.error());
  if (*exit != 0) return native(*exit);
  settle_registry(query);
  return final_check(query, false);
}

NativeUninstallOutcome
uninstall_chocolatey_package(const contracts::ChocolateyUninstaller& request) {
  const auto query = [&] { return query_chocolatey_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  const auto verified = command::verify_executable_identity(request.executable);
  if (!verified) return changed();
  const auto exit = launch_tool_through_shell(
      *verified, {"uninstall", request.package_id, "--yes", "--no-progress", "--limit-output"},
      "windows_chocolatey", true);
  if (!exit) return std::unexpected(exit.error());
  const auto restart = interpret_exit_code(*exit);
  if (!restart) return std::unexpected(restart.error());
  return final_check(query, *restart);
}

// ------------------------------------------------------------ registered commands

contracts::NativeResult<std::uint32_t>
run_registered_command(const RegisteredUninstallCommand& command, bool machine_scope) {
  if (const auto* executable = std::get_if<ExecutableCommand>(&command)) {
    return launch_through_shell(executable->path, executable->parameters, "windows_registered",
                                false);
  }
  if (const auto* script = std::get_if<UserPowershellScriptCommand>(&command)) {
    const auto powershell = windows_powershell_path();
    if (!powershell) return std::unexpected(powershell.error());
    std::vector<std::string> arguments{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                       script->script_path.string()};
    arguments.insert(arguments.end(), script->arguments.begin(), script->arguments.end());
    return launch_through_shell(powershell->string(), quoted_parameters(arguments),
                                "windows_registered_powershell", false);
  }
  const auto& winget = std::get<WingetProductCommand>(command);
  const auto program = resolve_winget_executable();
  if (!program) return changed();
  const std::vector<std::string> arguments{"uninstall", "--product-code", winget.product_code,
                                           "--disable-interactivity"};
  if (machine_scope) return run_in_this_process_context(*program, arguments);
  return run_as_logged_in_user(*program, arguments, "windows_winget");
}

NativeUninstallOutcome
uninstall_registered_application(const contracts::RegisteredUninstaller& request) {
  const auto query = [&] { return query_registered_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  const auto text = read_registered_uninstall_string(request.key_name, request.machine_scope,
                                                     request.registry_64_bit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return changed();
  const auto identity =
      registered_uninstaller_identity(**text, request.key_name, request.machine_scope);
  if (!identity || identity->kind != request.command_kind ||
      identity->identity != request.identity) {
    return changed();
  }
  const auto command =
      parse_registered_uninstall_command(**text, request.key_name, request.machine_scope);
  if (!command) return changed();
  const auto exit = run_registered_command(*command, request.machine_scope);
  if (!exit) return std::unexpected(exit.error());
  const auto restart = interpret_exit_code(*exit);
  if (!restart) return std::unexpected(restart.error());
  settle_registry(query);
  return final_check(query, *restart);
}

} // namespace

contracts::NativeResult<bool> interpret_exit_code(std::uint32_t code) {
  switch (code) {
  case 0: return false;
  case 1641:
  case 3010:
  case 1641 & 0xff:
  case 3010 & 0xff: return true;
  default: return native(code);
  }
}

bool is_product_code(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

contracts::NativeResult<NativeRegistrationState>
query_uninstall_registration_state(const contracts::NativeUninstallRequest& request) {
  return std::visit(
      [](const auto& kind) -> contracts::NativeResult<NativeRegistrationState> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, contracts::MsiUninstaller>) {
          return query_msi_registration_state(kind);
        } else if constexpr (std::is_same_v<T, contracts::AppxUninstaller>) {
          return query_appx_registration_state(kind);
        } else if constexpr (std::is_same_v<T, contracts::ScoopUninstaller>) {
          return query_scoop_registration_state(kind);
        } else if constexpr (std::is_same_v<T, contracts::ChocolateyUninstaller>) {
          return query_chocolatey_registration_state(kind);
        } else {
          return query_registered_registration_state(kind);
        }
      },
      request);
}

NativeUninstallOutcome execute_native_uninstall(const contracts::NativeUninstallRequest& request) {
  return std::visit(
      [](const auto& kind) -> NativeUninstallOutcome {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, contracts::MsiUninstaller>) {
          return uninstall_msi_product(kind);
        } else if constexpr (std::is_same_v<T, contracts::AppxUninstaller>) {
          return remove_appx_package(kind);
        } else if constexpr (std::is_same_v<T, contracts::ScoopUninstaller>) {
          return uninstall_scoop_app(kind);
        } else if constexpr (std::is_same_v<T, contracts::ChocolateyUninstaller>) {
          return uninstall_chocolatey_package(kind);
        } else {
          return uninstall_registered_application(kind);
        }
      },
      request);
}

} // namespace quillvane_platform::linux_host::native_uninstall
