#pragma once
// Wire form of permanent deletion: the candidates a duplicate deletion
// receives and the batch answer of every file deletion.
#include "app/ipc/json.hpp"
#include "core/filesystem/deletion_checks.hpp"
#include "core/storage/large_files/models.hpp"

namespace quillvane_lib::ipc {

// The `candidates` list: an array of candidates in order.
json::ReadResult<std::vector<quillvane_core::filesystem::PermanentDeleteCandidate>>
read_permanent_delete_candidates(const json::Value& value);

// {"removedPaths":[…],"failed":[{"path","message"}…],"releasedBytes"}
void write_permanent_delete_batch_result(
    json::JsonWriter& w,
    const quillvane_core::storage::large_files::PermanentDeleteBatchResult& result);

} // namespace quillvane_lib::ipc
