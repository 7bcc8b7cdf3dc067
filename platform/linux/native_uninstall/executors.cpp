/*
 * Runs one uninstall request, chosen by installer kind, and reports whether its registration has
 * disappeared. Each executor first queries the registration and answers RegistrationChanged unless
 * it is still Present. It then launches a fixed command line through the launch helpers and turns
 * the exit code into a restart flag with interpret_exit_code. For programs run through Wine it
 * waits on the prefix's server, and then final_check queries once more. Only an Absent
 * registration after the run counts as success, so a registration still present becomes
 * RegistrationChanged even when the uninstaller exited 0.
 */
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

const logging::Logger& logger() {
  static const logging::Logger kLog("quillvane_platform::windows::native_uninstall");
  return kLog;
}

// This is the shared answer for a registration that no longer matches the request, whether the
// mismatch is found before launching or in the final check.
std::unexpected<contracts::NativeUninstallFailure> changed() {
  return std::unexpected(failure(NativeUninstallFailureKind::RegistrationChanged));
}

// Wraps a NativeFailure that carries the given exit or system code.
std::unexpected<contracts::NativeUninstallFailure> native(std::uint32_t code) {
  return std::unexpected(failure(NativeUninstallFailureKind::NativeFailure, code));
}

// Waits for the prefix's server to save the registry, ending early once the
// registration is gone from the saved files.
template <typename Query> void settle_registry(const Query& query) {
  // Without a prefix session there is no server to wait for, so the final check follows at once.
  const auto session = prefix_session();
  if (!session) return;
  wait_for_wine_server(*session, kWineServerWaitLimit, [&] {
    // A failing query makes the predicate false, as does a registration that is still there, so
    // only Absent lets the wait end early.
    const auto state = query();
    return state && *state == NativeRegistrationState::Absent;
  });
}

// The final re-check of every executor.
template <typename Query> NativeUninstallOutcome final_check(const Query& query, bool restart) {
  // A failing query passes its error on unchanged. A registration that survived an uninstaller
  // reporting success becomes RegistrationChanged.
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Absent) return changed();
  return restart ? NativeUninstallSuccess::RestartRequired : NativeUninstallSuccess::Completed;
}

// ------------------------------------------------------------ Windows Installer

NativeUninstallOutcome uninstall_msi_product(const contracts::MsiUninstaller& request) {
  // The same query runs up to three times: before launching, as the settle predicate, and in the
  // final check.
  const auto query = [&] { return query_msi_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  // The code reaches msiexec's command line: only a braced GUID may.
  if (!is_product_code(request.product_code)) return changed();
  const auto system = windows_system_directory();
  if (!system) return std::unexpected(system.error());
  // /x removes the product, /qn runs it without a user interface, and /norestart keeps msiexec
  // from restarting. Per-user products also get REBOOT=ReallySuppress, for example "/x {GUID} /qn
  // /norestart REBOOT=ReallySuppress".
  std::string parameters = "/x " + request.product_code + " /qn /norestart";
  if (!request.per_machine) parameters += " REBOOT=ReallySuppress";
  // Starts the prefix's own msiexec.exe through Wine, with per_machine passed as the elevate flag.
  const auto exit = launch_through_shell((*system / "msiexec.exe").string(), parameters,
                                         "windows_msi", request.per_machine);
  if (!exit) return std::unexpected(exit.error());
  // msiexec runs under Wine, so 105 and 194 count as restart codes here.
  const auto restart = interpret_exit_code(*exit, ExitCodeSource::Wine);
  if (!restart) return std::unexpected(restart.error());
  settle_registry(query);
  return final_check(query, *restart);
}

// ------------------------------------------------------------ the script shell

// Packaged apps, Scoop apps and PowerShell scripts need the system's script
// shell. The prefix's powershell.exe is Wine's stub (it exits 0 for anything),
// not a shell: nothing is started and the request is unsupported.
std::unexpected<contracts::NativeUninstallFailure> needs_script_shell(std::string_view kind) {
  logger().info(logging::LogLine("application_uninstall_script_shell_unavailable")
                    .field("executor_kind", kind));
  return std::unexpected(failure(NativeUninstallFailureKind::Unsupported));
}

// Both the removal and the query answer Unsupported, so an Appx request also fails at
// query_uninstall_registration_state.
NativeUninstallOutcome remove_appx_package(const contracts::AppxUninstaller&) {
  return needs_script_shell("windows_appx");
}

contracts::NativeResult<NativeRegistrationState>
query_appx_registration_state(const contracts::AppxUninstaller&) {
  return needs_script_shell("windows_appx");
}

// ------------------------------------------------------------ package managers

NativeUninstallOutcome uninstall_scoop_app(const contracts::ScoopUninstaller& request) {
  // Presence is checked first, so an app that is already gone answers RegistrationChanged rather
  // than Unsupported.
  const auto query = [&] { return query_scoop_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  return needs_script_shell("windows_scoop");
}

NativeUninstallOutcome
uninstall_chocolatey_package(const contracts::ChocolateyUninstaller& request) {
  const auto query = [&] { return query_chocolatey_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  // A choco binary whose identity cannot be verified is treated as a changed registration and is
  // never started.
  const auto verified = command::verify_executable_identity(request.executable);
  if (!verified) return changed();
  const auto exit = launch_tool_through_shell(
      *verified, {"uninstall", request.package_id, "--yes", "--no-progress", "--limit-output"},
      "windows_chocolatey", true);
  if (!exit) return std::unexpected(exit.error());
  // choco is a native tool, so 105 and 194 from it are failures. No Wine server wait comes before
  // the final check.
  const auto restart = interpret_exit_code(*exit, ExitCodeSource::Native);
  if (!restart) return std::unexpected(restart.error());
  return final_check(query, *restart);
}

// ------------------------------------------------------------ registered commands

contracts::NativeResult<std::uint32_t>
run_registered_command(const RegisteredUninstallCommand& command, bool machine_scope) {
  // winget is a native tool; everything else here runs through Wine.
  if (const auto* executable = std::get_if<ExecutableCommand>(&command)) {
    // The parsed program and its parameter text go to Wine, not elevated. launch_through_shell
    // splits the parameters by Windows rules.
    return launch_through_shell(executable->path, executable->parameters, "windows_registered",
                                false);
  }
  if (std::holds_alternative<UserPowershellScriptCommand>(command)) {
    return needs_script_shell("windows_registered_powershell");
  }
  // Any remaining alternative is a winget product uninstall.
  const auto& winget = std::get<WingetProductCommand>(command);
  const auto program = resolve_winget_executable();
  // If no winget is found on this host, the request reads as a changed registration rather than a
  // launch failure.
  if (!program) return changed();
  const std::vector<std::string> arguments{"uninstall", "--product-code", winget.product_code,
                                           "--disable-interactivity"};
  // Machine-scope entries run in this process's own context, and user-scope entries run as the
  // logged-in user.
  if (machine_scope) return run_in_this_process_context(*program, arguments);
  return run_as_logged_in_user(*program, arguments, "windows_winget");
}

NativeUninstallOutcome
uninstall_registered_application(const contracts::RegisteredUninstaller& request) {
  const auto query = [&] { return query_registered_registration_state(request); };
  const auto state = query();
  if (!state) return std::unexpected(state.error());
  if (*state != NativeRegistrationState::Present) return changed();
  // Reads the uninstall string again rather than trusting the request's copy. An empty optional
  // means the value is gone, which counts as changed.
  const auto text = read_registered_uninstall_string(request.key_name, request.machine_scope,
                                                     request.registry_64_bit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return changed();
  // The newly derived command kind and identity must both equal what the request recorded.
  // Otherwise the entry was rewritten after the request was built, and nothing runs.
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
  // Only winget reports native codes. Every other registered command ran through Wine, where 105
  // and 194 mean a restart is required.
  const auto source = std::holds_alternative<WingetProductCommand>(*command)
                          ? ExitCodeSource::Native
                          : ExitCodeSource::Wine;
  const auto restart = interpret_exit_code(*exit, source);
  if (!restart) return std::unexpected(restart.error());
  settle_registry(query);
  return final_check(query, *restart);
}

} // namespace

contracts::NativeResult<bool> interpret_exit_code(std::uint32_t code, ExitCodeSource source) {
  switch (code) {
  // Example: 3010 from either source gives true (restart). 194 (3010 & 0xff) gives true from Wine
  // but NativeFailure 194 from a native tool. 0 gives false.
  case 0: return false;
  case 1641:
  case 3010: return true;
  case 1641 & 0xff:
  case 3010 & 0xff:
    if (source == ExitCodeSource::Wine) return true;
    return native(code);
  default: return native(code);
  }
}

bool is_product_code(std::string_view text) {
  // A product code has 38 characters: two braces, 32 hex digits and four dashes. Indexes 9, 14, 19
  // and 24 must be dashes and every other inner index a hex digit, which gives groups of 8, 4, 4,
  // 4 and 12.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

contracts::NativeResult<NativeRegistrationState>
query_uninstall_registration_state(const contracts::NativeUninstallRequest& request) {
  // Any alternative not matched by the earlier branches falls to the registered-command query in
  // the else branch.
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

// Dispatches on the same alternatives as query_uninstall_registration_state, with the
// registered-application executor in the else branch.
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
