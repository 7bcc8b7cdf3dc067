// The cleaners that look at running programs ask the engine's inventory
// source, under the scan's own cancel check: the machine a test or the catalog
// set reaches them, and a cancelled scan stops their process capture.
#include "core/cleanup/applicability.hpp"
#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "core/cleanup/cleaners/dropbox_cache.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace quillvane_core::cleanup {
namespace {

namespace fs = std::filesystem;

// A source that runs the given programs and fails a capture whose check says
// the operation is cancelled, counting both.
struct RecordingSource {
  // The constructor stores the engine's current source in saved_ before installing its own, so the
  // destructor can put it back. Installed inventory is always empty here; only process capture is
  // recorded.
  explicit RecordingSource(std::vector<std::string> running) : saved_(current_inventory_source()) {
    set_inventory_source({[] { return InstalledInventory{}; },
                          [this, running](const std::function<bool()>& cancelled)
                              -> std::expected<RunningProcesses, std::string> {
                            // Every call is counted, cancelled or not. The Dropbox test makes two
                            // calls and cancels one, so it expects 2 and 1.
                            ++captures;
                            // An empty std::function counts as not cancelled, so a caller that
                            // passes {} still gets the running list.
                            if (cancelled && cancelled()) {
                              ++cancelled_captures;
                              return std::unexpected(std::string("process snapshot cancelled"));
                            }
                            // The lambda captured running by value, so the list outlives the
                            // constructor's argument.
                            return RunningProcesses(running);
                          }});
  }
  // Restoring the saved source keeps this override from reaching later tests in the same binary.
  ~RecordingSource() { set_inventory_source(saved_); }
  // The installed lambda captures this, so a copy would see none of the counts and would restore
  // the source a second time. Copies are refused.
  RecordingSource(const RecordingSource&) = delete;
  RecordingSource& operator=(const RecordingSource&) = delete;

  int captures = 0;
  int cancelled_captures = 0;
  InventorySource saved_;
};

// A missing rule id throws instead of returning a default, so the test fails loudly and never
// reads a dangling reference.
const CleanupRuleSummary& line_of(const std::vector<CleanupRuleSummary>& lines,
                                  std::string_view id) {
  for (const auto& s : lines)
    if (s.ruleId == id) return s;
  throw std::runtime_error("no line");
}

TEST(CleanerProcessCapture, AiModelPreviewAsksTheEngineSourceUnderTheScansCheck) {
  namespace ai = cleaners::ai_model_storage;
  // With these variables cleared, the Ollama root falls back to .ollama/models under the sandbox
  // home, which is where the fixture is written.
  for (const char* name : {"OLLAMA_MODELS", "HF_HOME", "HF_HUB_CACHE"})
    ::unsetenv(name);
  const fs::path root = quillvane_test::sandbox_home() / ".ollama/models";
  quillvane_test::write_sized_file(root / "blobs/sha256-1", 7);
  quillvane_test::write_file(root / "manifests/registry/library/m/latest", "{}");
  // The source reports a full executable path. The expectation below shows the line names the
  // program instead: "Ollama" and "ollama".
  RecordingSource source({"/usr/local/bin/ollama"});

  // A check that returns false lets the capture run. The whole preview covers every provider but
  // makes exactly one capture.
  const auto lines = ai::preview_ai_model_storage([] { return false; }, {}, {});
  EXPECT_EQ(source.captures, 1);
  const auto& ollama = line_of(lines, "special.ai-model-ollama");
  EXPECT_EQ(ollama.status, CleanupRuleStatus::RequiresClose);
  EXPECT_EQ(ollama.runningProcesses, (std::vector<std::string>{"Ollama", "ollama"}));

  (void)ai::preview_ai_model_storage([] { return true; }, {}, {});
  // The second preview passes a check that is always true. The source refuses the capture, and the
  // counter shows the scan's own check reached it.
  EXPECT_EQ(source.cancelled_captures, 1);
  // The fixture is removed so other tests that read .ollama under the sandbox home do not find it.
  fs::remove_all(quillvane_test::sandbox_home() / ".ollama");
}

TEST(CleanerProcessCapture, DropboxCheckAsksTheEngineSourceUnderTheCallersCheck) {
  namespace dropbox = cleaners::dropbox_cache;
  // The source gives a Windows-style full path, and the expected result "Dropbox.exe" is only its
  // file name.
  RecordingSource source({R"(C:\Program Files\Dropbox\Client\Dropbox.exe)"});
  const auto running = dropbox::find_running_dropbox_processes([] { return false; });
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, std::vector<std::string>{"Dropbox.exe"});

  // A cancelled capture makes the call return an error, which tests as false.
  EXPECT_FALSE(dropbox::find_running_dropbox_processes([] { return true; }));
  EXPECT_EQ(source.captures, 2);
  EXPECT_EQ(source.cancelled_captures, 1);
}

} // namespace
} // namespace quillvane_core::cleanup
