// Golden texts of the duplicate finder's records on the wire.
#include "app/ipc/duplicate_records.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace quillvane_lib;
namespace d = quillvane_core::storage::duplicates;

template <class T, class W> std::string text(const T& value, W write) {
  return ipc::json::to_text(value, write);
}

// The second entry has a quote in its name and path, to check escaping, and no modification time,
// which is written as null.
d::DuplicateFileGroup folder_group() {
  d::DuplicateFileGroup g;
  g.id = "directory:0123456789abcdef";
  g.hash = "directory:" + std::string(64, 'a');
  g.kind = d::DuplicateEntryKind::Directory;
  g.bytesPerFile = 5000;
  g.fileCountPerEntry = 10;
  g.reclaimableBytes = 5000;
  g.entries = {{"A", "/r/A", "/r", 5000, 7}, {"B\"", "/r/B\"", "/r", 5000, std::nullopt}};
  return g;
}

// The expected text of folder_group(), reused inside the scan result, the page and the batch.
constexpr const char* kGroup =
    R"({"id":"directory:0123456789abcdef","hash":"directory:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("kind":"directory","bytesPerFile":5000,"fileCountPerEntry":10,"reclaimableBytes":5000,"entries":[)"
    R"({"name":"A","path":"/r/A","parentPath":"/r","bytes":5000,"modifiedAtMs":7},)"
    R"({"name":"B\"","path":"/r/B\"","parentPath":"/r","bytes":5000,"modifiedAtMs":null}]})";

TEST(DuplicateRecords, ScanResultPageAndBatch) {
  // Positional initialisation follows the member order that the golden text shows, from scanId
  // through to groups.
  d::DuplicateFileScanResult result{3,     {"/r"}, 9, 12, 1,     20,
                                    10000, 5000,   1, 1,  false, {folder_group()}};
  EXPECT_EQ(
      text(result, &ipc::write_duplicate_file_scan_result),
      std::string(
          R"({"scanId":3,"roots":["/r"],"scannedAtMs":9,"scannedFileCount":12,"skippedCount":1,)"
          R"("duplicateFileCount":20,"totalDuplicateBytes":10000,"reclaimableBytes":5000,)"
          R"("totalGroupCount":1,"returnedGroupCount":1,"truncated":false,"groups":[)") +
          kGroup + "]}");
  // A null nextOffset marks the last page, here with no groups.
  d::DuplicateFileGroupPage end{3, 1, std::nullopt, 1, {}};
  EXPECT_EQ(text(end, &ipc::write_duplicate_file_group_page),
            R"({"scanId":3,"offset":1,"nextOffset":null,"totalCount":1,"groups":[]})");
  // The first page reports nextOffset 40 while totalCount is 95; the writer emits these numbers as
  // given.
  d::DuplicateFileGroupPage first{3, 0, 40, 95, {folder_group()}};
  EXPECT_EQ(text(first, &ipc::write_duplicate_file_group_page),
            std::string(R"({"scanId":3,"offset":0,"nextOffset":40,"totalCount":95,"groups":[)") +
                kGroup + "]}");
  // The u64 maximum must come out as its exact integer digits, not rounded through a
  // floating-point form.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  d::DuplicateFileGroupBatch batch{7, 1, {folder_group()}, 60, kMax, kMax, 5, 11};
  EXPECT_EQ(
      text(batch, &ipc::write_duplicate_file_group_batch),
      std::string(R"({"operationId":7,"sequence":1,"groups":[)") + kGroup +
          R"(],"foundGroupCount":60,"foundFileCount":18446744073709551615,)"
          R"("foundTotalBytes":18446744073709551615,"foundReclaimableBytes":5,"elapsedMs":11})");
}

} // namespace
