#pragma once
// The frame every asynchronous command runs in: read the arguments in order
// (the first failure answers "invalid args `k` for command `c`: …" and nothing
// else happens), run the body as one job on the blocking pool, map a failure
// to a CommandError (logged once), write the answer as compact JSON.
//
//   void find_large_files(CommandCall call) {
//     command_frame::run(std::move(call),
//         command_frame::args(command_frame::app, command_frame::optional_arg<std::string>("path"),
//                             command_frame::arg<std::uint64_t>("minimumBytes"),
//                             command_frame::arg<bool>("refresh")),
//         [](AppHandle app, std::optional<std::string> path, std::uint64_t minimum, bool refresh)
//             -> CoreResult<LargeFileScanResult> { … },
//         &ipc::write_large_file_scan_result);
//   }
//
// The body returns std::expected<T, CoreError>, std::expected<T, std::string>,
// std::expected<T, PlatformError> or a plain T (it cannot fail); T = void
// answers null. The writer is `void(JsonWriter&, const T&)`.
#include "app/commands/error.hpp"
#include "app/dispatcher.hpp"
#include "app/ipc/json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quillvane_lib::command_frame {

using dispatcher::CommandCall;
using ipc::json::ArgumentError;
using ipc::json::CommandArguments;
using ipc::json::JsonWriter;

// The command's name, but "open_macos_privacy_settings" for `open_privacy_settings`.
std::string operation_label(std::string_view command);

// ---------------------------------------------------------------------------
// Argument declarations

// The application handle of the call's context; never fails.
struct AppArg {
  using value_type = AppHandle;
  std::expected<AppHandle, ArgumentError> read(const CommandCall& call) const { return call.app; }
};
inline constexpr AppArg kApp{};

template <class F> struct RequiredArg {
  using value_type = typename std::invoke_result_t<const F&, const ipc::json::Value&>::value_type;
  std::string_view key;
  F reader;
  std::expected<value_type, ArgumentError> read(const CommandCall& call) const {
    return ipc::json::read_required(call.arguments, call.name, key, reader);
  }
};

template <class F> struct OptionalArg {
  using inner_type = typename std::invoke_result_t<const F&, const ipc::json::Value&>::value_type;
  using value_type = std::optional<inner_type>;
  std::string_view key;
  F reader;
  std::expected<value_type, ArgumentError> read(const CommandCall& call) const {
    return ipc::json::read_optional(call.arguments, call.name, key, reader);
  }
};

// A required argument of a value kind (text, boolean, u64, list of text).
template <class T> auto arg(std::string_view key) {
  return RequiredArg<ipc::json::ValueReader<T>>{key, {}};
}
// A required argument read by a record, list or enum reader.
template <class F> auto arg_with(std::string_view key, F reader) {
  return RequiredArg<F>{key, std::move(reader)};
}
// An argument that may be absent or null (then none).
template <class T> auto optional_arg(std::string_view key) {
  return OptionalArg<ipc::json::ValueReader<T>>{key, {}};
}

// Path texts: a text holding a NUL is refused as an argument error, never cut
// short by the system call it reaches.
inline auto path_arg(std::string_view key) {
  return RequiredArg<ipc::json::PathTextReader>{key, {}};
}
inline auto optional_path_arg(std::string_view key) {
  return OptionalArg<ipc::json::PathTextReader>{key, {}};
}
inline auto path_list_arg(std::string_view key) {
  return arg_with(key, ipc::json::list_of(ipc::json::PathTextReader{}));
}

template <class... Specs> std::tuple<Specs...> args(Specs... specs) {
  return std::tuple<Specs...>(std::move(specs)...);
}

// Reads every argument in order; the first failure ends the reading.
template <class... Specs>
std::expected<std::tuple<typename Specs::value_type...>, ArgumentError>
read_arguments(const CommandCall& call, const std::tuple<Specs...>& specs) {
  std::tuple<std::optional<typename Specs::value_type>...> slots;
  std::optional<ArgumentError> failure;
  auto step = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    auto value = std::get<I>(specs).read(call);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    std::get<I>(slots).emplace(std::move(*value));
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(step(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::index_sequence_for<Specs...>{});
  if (failure) return std::unexpected(std::move(*failure));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<typename Specs::value_type...>(std::move(*std::get<I>(slots))...);
  }
  (std::index_sequence_for<Specs...>{});
}

// ---------------------------------------------------------------------------
// Answers

// Writes a success value or answers the writer's failure.
void answer_text(const CommandCall& call, std::string json);
void answer_argument_error(const CommandCall& call, const ArgumentError& error);
void answer_command_error(const CommandCall& call, const commands::error::CommandError& error);

// Writer for bodies without a record.
struct NoAnswer {};
inline constexpr NoAnswer kNoAnswer{};

template <class R> struct BodyOutcome {
  using value_type = R;
  static constexpr bool kCanFail = false;
};
template <class T, class E> struct BodyOutcome<std::expected<T, E>> {
  using value_type = T;
  static constexpr bool kCanFail = true;
};

template <class E> commands::error::CommandError map_body_error(std::string_view label, E error) {
  if constexpr (std::is_same_v<E, quillvane_core::shared::CoreError>) {
    return commands::error::map_core_error(label, std::move(error));
  } else if constexpr (std::is_same_v<E, quillvane_platform::PlatformError>) {
    return commands::error::map_command_failure(label, error);
  } else {
    return commands::error::map_command_failure(label, std::string(std::move(error)));
  }
}

template <class T, class Writer>
void answer_value(const CommandCall& call, const T* value, Writer& write) {
  if constexpr (std::is_same_v<std::decay_t<Writer>, NoAnswer>) {
    (void)value;
    answer_text(call, "null");
  } else {
    JsonWriter writer;
    write(writer, *value);
    answer_text(call, writer.take());
  }
}

// Runs `body` as one job on the blocking pool and settles the call with the
// outcome. Used by `run` and by commands whose task does a little work of its
// own (an in-memory lookup) before the blocking job.
template <class Body, class Writer, class Tuple>
void run_blocking(CommandCall call, std::string label, Tuple arguments, Body body, Writer write) {
  using Result = decltype(std::apply(body, std::move(arguments)));
  using Outcome = BodyOutcome<Result>;
  struct Finished {
    std::optional<Result> result;
    std::string join_failure;
  };
  AppHandle app = call.app;
  app->runtime().spawn_blocking([app, call = std::move(call), label = std::move(label),
                                 arguments = std::move(arguments), body = std::move(body),
                                 write = std::move(write)]() mutable {
    Finished finished;
    try {
      finished.result.emplace(std::apply(body, std::move(arguments)));
    } catch (const std::exception& e) {
      finished.join_failure = std::string("task panicked: ") + e.what();
    } catch (...) {
      finished.join_failure = "task panicked";
    }
    // The answer is written on a worker, not on the blocking pool.
    app->runtime().spawn([call = std::move(call), label = std::move(label),
                          finished = std::move(finished), write = std::move(write)]() mutable {
      if (!finished.result) {
        answer_command_error(call, commands::error::map_worker_join_failure(
                                       label, std::move(finished.join_failure)));
        return;
      }
      Result& result = *finished.result;
      if constexpr (Outcome::kCanFail) {
        if (!result) {
          answer_command_error(call, map_body_error(label, std::move(result.error())));
          return;
        }
        if constexpr (std::is_void_v<typename Outcome::value_type>) {
          answer_text(call, "null");
        } else {
          answer_value(call, &*result, write);
        }
      } else {
        answer_value(call, &result, write);
      }
    });
  });
}

// The whole frame of one asynchronous command.
template <class... Specs, class Body, class Writer>
void run(CommandCall call, std::tuple<Specs...> specs, Body body, Writer write) {
  auto arguments = read_arguments(call, specs);
  if (!arguments) {
    answer_argument_error(call, arguments.error());
    return;
  }
  std::string label = operation_label(call.name);
  run_blocking(std::move(call), std::move(label), std::move(*arguments), std::move(body),
               std::move(write));
}

} // namespace quillvane_lib::command_frame
