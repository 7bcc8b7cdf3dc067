/*
 * Reads the candidate list a permanent deletion receives and writes the batch answer of a
 * deletion. One RecordReader for a single candidate is built once and wrapped by json::list_of to
 * read the whole array. The writer emits the removed paths, one object per failure and the
 * released byte total.
 */
#include "app/ipc/permanent_delete_records.hpp"

namespace quillvane_lib::ipc {

using quillvane_core::filesystem::PermanentDeleteCandidate;

namespace {
const json::RecordReader<PermanentDeleteCandidate>& candidate_reader() {
  // The immediately invoked lambda registers the fields before the static is published, so every
  // caller sees a fully configured reader.
  static const auto kReader = [] {
    json::RecordReader<PermanentDeleteCandidate> r("struct PermanentDeleteCandidate");
    // The path field goes through json::PathTextReader instead of the default field reader. The
    // two numeric fields use the default.
    r.field("path", &PermanentDeleteCandidate::path, json::PathTextReader{})
        .field("expectedBytes", &PermanentDeleteCandidate::expectedBytes)
        .field("expectedModifiedAtMs", &PermanentDeleteCandidate::expectedModifiedAtMs);
    return r;
  }();
  return kReader;
}

// Reads one candidate from an object ({"path","expectedBytes","expectedModifiedAtMs"},
// unknown keys skipped) or from an array of exactly those three elements.
json::ReadResult<PermanentDeleteCandidate>
read_permanent_delete_candidate(const json::Value& value) {
  return candidate_reader()(value);
}
} // namespace

json::ReadResult<std::vector<PermanentDeleteCandidate>>
read_permanent_delete_candidates(const json::Value& value) {
  // list_of applies the single-candidate reader to each array element.
  return json::list_of(&read_permanent_delete_candidate)(value);
}

void write_permanent_delete_batch_result(
    json::JsonWriter& w,
    const quillvane_core::storage::large_files::PermanentDeleteBatchResult& result) {
  w.begin_object();
  w.member("removedPaths", result.removedPaths);
  // Each failure becomes an object with only its path and message.
  w.list_member("failed", result.failed, [](json::JsonWriter& out, const auto& failure) {
    out.begin_object();
    out.member("path", failure.path);
    out.member("message", failure.message);
    out.end_object();
  });
  w.member("releasedBytes", result.releasedBytes);
  w.end_object();
}

} // namespace quillvane_lib::ipc
