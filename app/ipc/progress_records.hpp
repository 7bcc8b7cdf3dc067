#pragma once
// Wire form of the records several features share: the progress snapshot of a
// running operation and the description of one drive.
#include "app/ipc/json.hpp"
#include "core/shared/progress.hpp"
#include "platform/contracts/types.hpp"

namespace quillvane_lib::ipc {

// {"operationId","currentStage","currentPath","itemsScanned","bytesScanned",
//  "completedSteps","totalSteps","foundItems","foundBytes","elapsedMs"}
void write_operation_progress(json::JsonWriter& w,
                              const quillvane_core::shared::OperationProgress& p);

// {"name","mountPoint","totalBytes","availableBytes","usedBytes"}; the volume's
// other fields stay behind.
void write_disk_info(json::JsonWriter& w, const quillvane_platform::contracts::Volume& volume);
void write_disk_info_list(json::JsonWriter& w,
                          const std::vector<quillvane_platform::contracts::Volume>& volumes);

} // namespace quillvane_lib::ipc
