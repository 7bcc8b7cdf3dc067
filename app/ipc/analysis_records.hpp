#pragma once
// Wire form of the folder analysis and the large-file query answers.
#include "app/ipc/json.hpp"
#include "core/storage/analysis/models.hpp"
#include "core/storage/large_files/models.hpp"

namespace quillvane_lib::ipc {

void write_disk_analysis(json::JsonWriter& w,
                         const quillvane_core::storage::analysis::AnalysisScanResult& result);
void write_analysis_delete_result(
    json::JsonWriter& w, const quillvane_core::storage::analysis::AnalysisDeleteResult& result);

void write_large_file_scan_result(
    json::JsonWriter& w, const quillvane_core::storage::large_files::LargeFileScanResult& result);

} // namespace quillvane_lib::ipc
