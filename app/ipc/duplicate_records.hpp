#pragma once
// Wire form of the duplicate finder's records: the scan answer, a page of
// groups and the batch of early groups. Entries are written as LargeFileEntry.
#include "app/ipc/json.hpp"
#include "core/storage/duplicates/models.hpp"

namespace quillvane_lib::ipc {

// {"scanId","roots","scannedAtMs","scannedFileCount","skippedCount","duplicateFileCount",
//  "totalDuplicateBytes","reclaimableBytes","totalGroupCount","returnedGroupCount","truncated","groups"}
void write_duplicate_file_scan_result(
    json::JsonWriter& w, const quillvane_core::storage::duplicates::DuplicateFileScanResult& r);
// {"scanId","offset","nextOffset","totalCount","groups"}
void write_duplicate_file_group_page(
    json::JsonWriter& w, const quillvane_core::storage::duplicates::DuplicateFileGroupPage& p);
// {"operationId","sequence","groups","foundGroupCount","foundFileCount","foundTotalBytes",
//  "foundReclaimableBytes","elapsedMs"}
void write_duplicate_file_group_batch(
    json::JsonWriter& w, const quillvane_core::storage::duplicates::DuplicateFileGroupBatch& b);

} // namespace quillvane_lib::ipc
