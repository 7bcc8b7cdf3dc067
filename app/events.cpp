/*
 * Sends one event whose payload is already JSON through the application handle; a failure is
 * logged as a warning with the event name and error and is not returned to the caller.
 */
#include "app/events.hpp"

#include "platform/support/logging.hpp"

namespace quillvane_lib::events {

void emit_desktop_event_json(const AppHandle& app, std::string_view name, std::string payload) {
  static const quillvane_platform::logging::Logger kLog("quillvane_lib::events");
  auto emitted = app->emit_event(name, payload);
  if (!emitted) {
    kLog.warn(quillvane_platform::logging::LogLine("desktop_event_emit_failed")
                  .field("event", name)
                  .field("error", emitted.error()));
  }
}

} // namespace quillvane_lib::events
