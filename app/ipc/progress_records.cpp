/*
 * Writes the progress snapshot of a running operation and the description of volumes as JSON. Each
 * record is a flat object whose keys follow the call order. The volume list is emitted as a bare
 * array.
 */
#include "app/ipc/progress_records.hpp"

namespace quillvane_lib::ipc {

void write_operation_progress(json::JsonWriter& w,
                              const quillvane_core::shared::OperationProgress& p) {
  w.begin_object();
  w.member("operationId", p.operationId);
  // The stage enum is sent as the word from operation_stage_word, not as a number.
  w.member("currentStage", quillvane_core::shared::operation_stage_word(p.currentStage));
  w.member("currentPath", p.currentPath);
  w.member("itemsScanned", p.itemsScanned);
  w.member("bytesScanned", p.bytesScanned);
  w.member("completedSteps", p.completedSteps);
  w.member("totalSteps", p.totalSteps);
  w.member("foundItems", p.foundItems);
  w.member("foundBytes", p.foundBytes);
  w.member("elapsedMs", p.elapsedMs);
  w.end_object();
}

void write_disk_info(json::JsonWriter& w, const quillvane_platform::contracts::Volume& volume) {
  w.begin_object();
  w.member("name", volume.name);
  w.member("mountPoint", volume.mountPoint);
  w.member("totalBytes", volume.totalBytes);
  w.member("availableBytes", volume.availableBytes);
  w.member("usedBytes", volume.usedBytes);
  w.end_object();
}

void write_disk_info_list(json::JsonWriter& w,
                          const std::vector<quillvane_platform::contracts::Volume>& volumes) {
  // list_value writes an array with no key, unlike list_member. Each volume in the array goes
  // through write_disk_info.
  w.list_value(volumes, [](json::JsonWriter& out, const auto& v) { write_disk_info(out, v); });
}

} // namespace quillvane_lib::ipc
