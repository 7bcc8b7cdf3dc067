/*
 * Binds the two history commands to the history service: listing writes the records with the
 * service's own writer, and clearing passes kNoAnswer in place of a writer.
 */
#include "app/commands/history.hpp"

#include "app/command_frame.hpp"
#include "core/history/models.hpp"
#include "core/history/service.hpp"

namespace quillvane_lib::commands::history {

namespace cf = command_frame;

void list_history(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(), [] { return quillvane_core::history::list_history_records(); },
      &quillvane_core::history::write_operation_record_list);
}

void clear_history(dispatcher::CommandCall call) {
  cf::run(
      std::move(call), cf::args(), [] { return quillvane_core::history::clear_history_document(); },
      cf::kNoAnswer);
}

} // namespace quillvane_lib::commands::history
