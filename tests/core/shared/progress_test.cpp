/*
 * Tests ProgressReporter, which holds atomic counters that workers bump and publishes snapshots of
 * them to a sink. report_progress publishes at most once per kProgressIntervalMs, measured with an
 * injected clock. report_progress_now publishes at once and restarts that interval. The clock is a
 * global atomic that the fixture resets before each test. Tests either move it by hand or set a
 * step so that every reading advances it.
 */
#include "core/shared/progress.hpp"

#include <atomic>
#include <barrier>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace quillvane_core::shared;

namespace {

// A monotonic clock the test moves by hand; with `step` set, every reading
// advances it by that much.
std::atomic<std::uint64_t> g_clock{5'000};
std::atomic<std::uint64_t> g_step{0};
// fetch_add returns the value before the step is added. With a step of 100, successive readings
// are 5000, 5100, 5200 and so on.
std::uint64_t test_clock() {
  return g_clock.fetch_add(g_step.load());
}

// The sink may be called from several threads at once, so snapshots are appended under a mutex.
struct Recorder {
  std::mutex mutex;
  std::vector<OperationProgress> snapshots;
  ProgressSink sink() {
    return [this](const OperationProgress& progress) {
      std::lock_guard lock(mutex);
      snapshots.push_back(progress);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return snapshots.size();
  }
};

class Progress : public ::testing::Test {
protected:
  // The clock is global and tests advance it, so every test starts again from 5000 with no step.
  void SetUp() override {
    g_clock = 5'000;
    g_step = 0;
  }
};

} // namespace

TEST_F(Progress, ThrottlesToOneSnapshotPer100Ms) {
  Recorder recorder;
  // The reporter is built at clock 5000 with a total of 3, which shows in the seventh field of
  // each snapshot.
  ProgressReporter reporter(7, recorder.sink(), 3, &test_clock);
  reporter.items_scanned() += 11;
  reporter.bytes_scanned() += 2048;

  reporter.report_progress(OperationStage::Analyzing, "/data/a"); // first always publishes
  g_clock += 99;
  reporter.report_progress(OperationStage::Analyzing, "/data/b"); // 99 ms later: held back
  g_clock += 1;
  // Elapsed time is counted from the reporter's creation: 5100 minus 5000 gives 100.
  reporter.report_progress(OperationStage::HashingFiles, "/data/c");        // 100 ms: publishes
  reporter.report_progress_now(OperationStage::ValidatingFiles, "/data/d"); // at once

  ASSERT_EQ(recorder.count(), 3u);
  // The first snapshot carries the counters as bumped before it: 11 items and 2048 bytes.
  EXPECT_EQ(recorder.snapshots[0],
            (OperationProgress{7, OperationStage::Analyzing, "/data/a", 11, 2048, 0, 3, 0, 0, 0}));
  EXPECT_EQ(recorder.snapshots[1].currentPath, "/data/c");
  EXPECT_EQ(recorder.snapshots[1].currentStage, OperationStage::HashingFiles);
  EXPECT_EQ(recorder.snapshots[1].elapsedMs, 100u);
  EXPECT_EQ(recorder.snapshots[2].currentPath, "/data/d");

  // report_progress_now restarts the interval.
  g_clock += 50;
  // The clock is at 5150, only 50 ms after the last publication, so nothing new is published.
  reporter.report_progress(OperationStage::Analyzing, "/data/e");
  EXPECT_EQ(recorder.count(), 3u);
}

TEST_F(Progress, ExactlyOneOfSeveralRacingThreadsPublishes) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  Recorder recorder;
  // A total of 0, since this test counts snapshots only.
  ProgressReporter reporter(1, recorder.sink(), 0, &test_clock);
  // Both barriers include the main thread: start releases all workers together, and done waits
  // until each has reported.
  std::barrier start(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const std::filesystem::path path("/data/file");
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        // All eight calls see the same clock reading, and exactly one of them may publish for that
        // interval.
        reporter.report_progress(OperationStage::HashingFiles, path);
        done.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    start.arrive_and_wait();
    done.arrive_and_wait();
    // Round r has produced r+1 snapshots in all; round 0 publishes because a first report always
    // does.
    ASSERT_EQ(recorder.count(), static_cast<std::size_t>(round + 1)) << "round " << round;
    // Advancing a full interval while the workers wait at start makes the next round eligible to
    // publish.
    g_clock += kProgressIntervalMs;
  }
  for (auto& thread : threads)
    thread.join();
}

TEST_F(Progress, CompletedStepsStopAtTotalAndCountFoundItems) {
  // Each clock reading advances by a full interval, so every report passes the throttle.
  g_step = kProgressIntervalMs; // every report publishes
  Recorder recorder;
  // A total of 2 steps.
  ProgressReporter reporter(2, recorder.sink(), 2, &test_clock);
  // A step of size 0 counts as completed but not as a found item.
  reporter.complete_progress_step(OperationStage::ValidatingFiles, "/a", 0);
  EXPECT_EQ(reporter.completed_steps(), 1u);
  EXPECT_EQ(reporter.found_items().load(), 0u);
  reporter.complete_progress_step(OperationStage::ValidatingFiles, "/b", 300);
  // This call still publishes, but it is past the total and changes no counter, so only the
  // 300-byte step counts as found.
  reporter.complete_progress_step(OperationStage::ValidatingFiles, "/c", 500); // past total
  EXPECT_EQ(reporter.completed_steps(), 2u);
  EXPECT_EQ(reporter.found_items().load(), 1u);
  EXPECT_EQ(reporter.found_bytes().load(), 300u);
  ASSERT_EQ(recorder.count(), 3u); // reported every time
  EXPECT_EQ(recorder.snapshots[2].completedSteps, 2u);
}

TEST_F(Progress, AdjustingAnEstimateRaisesThenLowersTheCounters) {
  g_step = kProgressIntervalMs;
  Recorder recorder;
  ProgressReporter reporter(3, recorder.sink(), 0, &test_clock);
  reporter.items_scanned() += 2; // counted before the estimate
  reporter.items_scanned() += 10;
  reporter.bytes_scanned() += 500;
  // The estimate records 10 items and 500 bytes as already counted, not yet settled.
  ProgressEstimate estimate{&reporter, 10, 500, false};
  // With real values of 4 items and 700 bytes, the first snapshot raises bytes by 200 to 700 while
  // items stay 12. The second lowers items by 10 minus 4, from 12 to 6.
  adjust_progress_totals(estimate, OperationStage::Analyzing, "/x", 4, 700);

  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.snapshots[0].itemsScanned, 12u);
  EXPECT_EQ(recorder.snapshots[0].bytesScanned, 700u);
  EXPECT_EQ(recorder.snapshots[1].itemsScanned, 6u);
  EXPECT_EQ(recorder.snapshots[1].bytesScanned, 700u);
  EXPECT_TRUE(estimate.settled);

  // Settling again changes nothing.
  adjust_progress_totals(estimate, OperationStage::Analyzing, "/x", 0, 0);
  // A settled estimate is ignored, so items stay 6.
  EXPECT_EQ(reporter.items_scanned().load(), 6u);

  // Subtraction stops at zero; a higher real count settles after one report.
  reporter.items_scanned() = 1;
  // Items are at 1 with an estimate of 5 and a real value of 0, so 1 minus 5 stops at 0.
  ProgressEstimate over{&reporter, 5, 0, false};
  adjust_progress_totals(over, OperationStage::Analyzing, "/x", 0, 0);
  EXPECT_EQ(reporter.items_scanned().load(), 0u);
  reporter.items_scanned() += 1;
  reporter.bytes_scanned() += 1;
  // Items are 1 against an estimate of 1 and a real value of 3, so the raise adds 2 to reach 3.
  // Nothing needs lowering, so only one snapshot is published.
  ProgressEstimate under{&reporter, 1, 1, false};
  const auto before = recorder.count();
  adjust_progress_totals(under, OperationStage::Analyzing, "/x", 3, 1);
  EXPECT_EQ(recorder.count(), before + 1);
  EXPECT_EQ(reporter.items_scanned().load(), 3u);
  EXPECT_TRUE(under.settled);
}

TEST_F(Progress, ASinkThatThrowsDoesNotReachTheWorker) {
  ProgressReporter reporter(
      4, [](const OperationProgress&) { throw std::runtime_error("x"); }, 0, &test_clock);
  // The reporter catches the sink's exception, so the worker calling it continues.
  EXPECT_NO_THROW(reporter.report_progress_now(OperationStage::Analyzing, "/x"));
}
