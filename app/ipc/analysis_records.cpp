/*
 * Turns a folder-analysis scan result, an analysis delete result and a large-file scan result into
 * JSON objects through the shared JsonWriter. Each public writer opens one object, writes its
 * members in a fixed order, and writes its entry list through list_member, which hands each
 * element to a file-local entry writer. The writers hold no state: the caller owns the writer and
 * takes its text afterwards. The key names and their order are the wire shape the front end
 * receives, so renaming or reordering a member changes what it reads.
 */
#include "app/ipc/analysis_records.hpp"

namespace quillvane_lib::ipc {

namespace analysis = quillvane_core::storage::analysis;
namespace large_files = quillvane_core::storage::large_files;

namespace {
// Files and directories share this shape and are told apart only by isDirectory.
void write_analysis_entry(json::JsonWriter& w, const analysis::AnalysisEntry& e) {
  w.begin_object();
  w.member("name", e.name);
  w.member("path", e.path);
  w.member("bytes", e.bytes);
  w.member("fileCount", e.fileCount);
  w.member("isDirectory", e.isDirectory);
  w.member("modifiedAtMs", e.modifiedAtMs);
  w.member("contentFingerprint", e.contentFingerprint);
  w.end_object();
}
} // namespace

void write_disk_analysis(json::JsonWriter& w, const analysis::AnalysisScanResult& result) {
  w.begin_object();
  w.member("scanId", result.scanId);
  w.member("root", result.root);
  w.member("scannedAtMs", result.scannedAtMs);
  w.member("totalBytes", result.totalBytes);
  w.member("skippedCount", result.skippedCount);
  // The lambda adapts list_member's (writer, element) call to the file-local entry writer.
  w.list_member("entries", result.entries,
                [](json::JsonWriter& out, const auto& e) { write_analysis_entry(out, e); });
  w.end_object();
}

void write_analysis_delete_result(json::JsonWriter& w,
                                  const analysis::AnalysisDeleteResult& result) {
  w.begin_object();
  w.member("removedPath", result.removedPath);
  w.member("releasedBytes", result.releasedBytes);
  w.member("removedFileCount", result.removedFileCount);
  w.end_object();
}

namespace {
// Unlike an analysis entry, a large-file entry carries parentPath and has no fileCount,
// isDirectory or fingerprint.
void write_large_file_entry(json::JsonWriter& w, const large_files::LargeFileEntry& e) {
  w.begin_object();
  w.member("name", e.name);
  w.member("path", e.path);
  w.member("parentPath", e.parentPath);
  w.member("bytes", e.bytes);
  w.member("modifiedAtMs", e.modifiedAtMs);
  w.end_object();
}
} // namespace

void write_large_file_scan_result(json::JsonWriter& w,
                                  const large_files::LargeFileScanResult& result) {
  w.begin_object();
  w.member("scanId", result.scanId);
  w.member("root", result.root);
  w.member("scannedAtMs", result.scannedAtMs);
  w.member("minimumBytes", result.minimumBytes);
  w.member("totalBytes", result.totalBytes);
  // totalCount, returnedCount and truncated are copied as the scan set them. Nothing here checks
  // them against entries.size().
  w.member("totalCount", result.totalCount);
  w.member("returnedCount", result.returnedCount);
  w.member("truncated", result.truncated);
  w.member("skippedCount", result.skippedCount);
  w.member("cacheReused", result.cacheReused);
  w.list_member("entries", result.entries,
                [](json::JsonWriter& out, const auto& e) { write_large_file_entry(out, e); });
  w.end_object();
}

} // namespace quillvane_lib::ipc
