/*
 * Writes the duplicate finder's scan result, a page of groups and a batch of groups as JSON
 * objects. All three send their groups through write_groups, which writes the "groups" member by
 * passing each group to write_duplicate_file_group. That writer in turn writes each file through
 * write_entry. The counters beside the groups are copied as given; nothing here derives them from
 * the group list.
 */
#include "app/ipc/duplicate_records.hpp"

namespace quillvane_lib::ipc {

namespace {
// This declaration is needed because write_groups calls the group writer before its definition. It
// must stay in the same unnamed namespace as the definition, or the call would bind to a function
// that is never defined.
void write_duplicate_file_group(json::JsonWriter& w,
                                const quillvane_core::storage::duplicates::DuplicateFileGroup& g);
} // namespace

namespace duplicates = quillvane_core::storage::duplicates;

namespace {
void write_entry(json::JsonWriter& w, const duplicates::DuplicateFileEntry& e) {
  w.begin_object();
  w.member("name", e.name);
  w.member("path", e.path);
  w.member("parentPath", e.parentPath);
  w.member("bytes", e.bytes);
  w.member("modifiedAtMs", e.modifiedAtMs);
  w.end_object();
}

// Writes the "groups" key and array, so every caller must have an object open.
void write_groups(json::JsonWriter& w, const std::vector<duplicates::DuplicateFileGroup>& groups) {
  w.list_member("groups", groups,
                [](json::JsonWriter& out, const auto& g) { write_duplicate_file_group(out, g); });
}

// {"id","hash","kind","bytesPerFile","fileCountPerEntry","reclaimableBytes","entries"}
void write_duplicate_file_group(json::JsonWriter& w, const duplicates::DuplicateFileGroup& g) {
  w.begin_object();
  w.member("id", g.id);
  w.member("hash", g.hash);
  // The kind goes out as a word from the duplicates word function.
  w.member("kind", duplicates::duplicate_entry_kind_word(g.kind));
  w.member("bytesPerFile", g.bytesPerFile);
  w.member("fileCountPerEntry", g.fileCountPerEntry);
  // reclaimableBytes is copied as stored, not computed here from bytesPerFile and the entry count.
  w.member("reclaimableBytes", g.reclaimableBytes);
  w.list_member("entries", g.entries,
                [](json::JsonWriter& out, const auto& e) { write_entry(out, e); });
  w.end_object();
}
} // namespace

void write_duplicate_file_scan_result(json::JsonWriter& w,
                                      const duplicates::DuplicateFileScanResult& r) {
  w.begin_object();
  w.member("scanId", r.scanId);
  w.member("roots", r.roots);
  w.member("scannedAtMs", r.scannedAtMs);
  w.member("scannedFileCount", r.scannedFileCount);
  w.member("skippedCount", r.skippedCount);
  w.member("duplicateFileCount", r.duplicateFileCount);
  w.member("totalDuplicateBytes", r.totalDuplicateBytes);
  w.member("reclaimableBytes", r.reclaimableBytes);
  w.member("totalGroupCount", r.totalGroupCount);
  w.member("returnedGroupCount", r.returnedGroupCount);
  w.member("truncated", r.truncated);
  // In the scan answer, groups come last, after truncated.
  write_groups(w, r.groups);
  w.end_object();
}

void write_duplicate_file_group_page(json::JsonWriter& w,
                                     const duplicates::DuplicateFileGroupPage& p) {
  w.begin_object();
  w.member("scanId", p.scanId);
  w.member("offset", p.offset);
  // nextOffset is copied as given; it is not computed from offset plus the group count.
  w.member("nextOffset", p.nextOffset);
  w.member("totalCount", p.totalCount);
  write_groups(w, p.groups);
  w.end_object();
}

void write_duplicate_file_group_batch(json::JsonWriter& w,
                                      const duplicates::DuplicateFileGroupBatch& b) {
  w.begin_object();
  w.member("operationId", b.operationId);
  w.member("sequence", b.sequence);
  // In a batch, groups precede the found counters, which is the order the header documents.
  write_groups(w, b.groups);
  w.member("foundGroupCount", b.foundGroupCount);
  w.member("foundFileCount", b.foundFileCount);
  w.member("foundTotalBytes", b.foundTotalBytes);
  w.member("foundReclaimableBytes", b.foundReclaimableBytes);
  w.member("elapsedMs", b.elapsedMs);
  w.end_object();
}

} // namespace quillvane_lib::ipc
