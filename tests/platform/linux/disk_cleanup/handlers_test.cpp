// The Disk Cleanup handler protocol against scripted handlers registered in a
// small machine hive of the sandbox's prefix: class ids, measurement codes,
// the purge and verification of an execution, cancellation through the
// callback, and release on every path.
#include "platform/linux/disk_cleanup/execution.hpp"
#include "platform/linux/disk_cleanup/handlers.hpp"
#include "platform/linux/disk_cleanup/scan.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_tree.hpp"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>

namespace quillvane_platform::linux_host::disk_cleanup {
namespace {

namespace fs = std::filesystem;
using contracts::WindowsDiskCleanupAvailability;
using contracts::WindowsDiskCleanupExecution;
using contracts::WindowsDiskCleanupKind;
using contracts::WindowsDiskCleanupStatus;

// The only class id the test activator creates a handler for; any other id is answered as not
// registered.
constexpr const char* kClassId = "11111111-2222-3333-4444-555555555555";

// Replaces the whole machine hive under WINEPREFIX, so each call discards keys written earlier. A
// file without the header line no longer parses, as the last test of missing keys shows.
void write_machine_hive(const std::string& body) {
  quillvane_test::write_file(fs::path(std::getenv("WINEPREFIX")) / "system.reg",
                             "WINE REGISTRY Version 2\n\n" + body);
}

// Builds one key section under the VolumeCaches path, named by name and holding the single value
// line. The doubled backslashes in the raw string are written to the file as they stand.
std::string handler_key(const std::string& name, const std::string& value_line) {
  return R"([Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\)" + name +
         "] 1700000000\n" + value_line + "\n\n";
}

// The default value of a key, written as @="text".
std::string class_value(const std::string& text) {
  return "@=\"" + text + "\"";
}

// What a scripted handler answers, and what was asked of it.
struct Script {
  // Returned by both initialize forms.
  HResult initialize = kOk;
  // When true, the handler reports initialize_ex support, and the scan is expected to call that
  // form with the key name.
  bool extended = false;
  std::deque<std::pair<HResult, std::uint64_t>> measurements; // in call order
  HResult purge = kOk;
  HResult deactivate = kOk;
  std::function<void()> during_measurement; // before the handler reports progress
  // Names of the methods called, in order; initialize_ex also records the key it was given.
  std::vector<std::string> calls;
  std::string volume;
  // Count of live ScriptedHandler objects. A test that ends with zero shows that every handler
  // created was destroyed.
  int alive = 0;
};

// Handler double that answers from a Script it holds by reference, so the fixture can script it
// before a run and inspect the calls afterwards. The Script must outlive every handler.
class ScriptedHandler final : public VolumeCacheHandler {
public:
  explicit ScriptedHandler(Script& script) : script_(script) { ++script_.alive; }
  ~ScriptedHandler() override { --script_.alive; }
  bool supports_initialize_ex() const override { return script_.extended; }
  HResult initialize(const HandlerKey&, std::string_view volume, std::uint32_t&) override {
    script_.calls.emplace_back("initialize");
    script_.volume = std::string(volume);
    return script_.initialize;
  }
  HResult initialize_ex(const HandlerKey&, std::string_view volume, std::string_view key,
                        std::uint32_t&) override {
    script_.calls.push_back("initialize_ex " + std::string(key));
    script_.volume = std::string(volume);
    return script_.initialize;
  }
  HResult get_space_used(std::uint64_t& space,
                         const std::shared_ptr<DiskCleanupCallback>& callback) override {
    script_.calls.emplace_back("measure");
    if (script_.during_measurement) script_.during_measurement();
    // Cancellation is seen by asking the callback, and the abort code is returned before any
    // scripted measurement is consumed.
    if (callback->scan_progress() == kAbort) return kAbort;
    // An empty queue answers kOk with 0 bytes, so a case lists only the measurements that matter.
    auto [code, value] = script_.measurements.empty() ? std::pair{kOk, std::uint64_t{0}}
                                                      : script_.measurements.front();
    if (!script_.measurements.empty()) script_.measurements.pop_front();
    space = value;
    return code;
  }
  HResult purge(std::uint64_t, const std::shared_ptr<DiskCleanupCallback>& callback) override {
    script_.calls.emplace_back("purge");
    // Purge asks the callback first and, on abort, returns without using the scripted purge
    // result.
    if (callback->purge_progress() == kAbort) return kAbort;
    return script_.purge;
  }
  HResult deactivate(std::uint32_t&) override {
    script_.calls.emplace_back("deactivate");
    return script_.deactivate;
  }

private:
  Script& script_;
};

// Each test starts with an emptied scan cache, an activator that serves only kClassId, and a hive
// holding just the Update Cleanup key with that id in braces. TearDown removes the activator and
// clears the cache so one test's state cannot reach the next.
struct Handlers : ::testing::Test {
  Script script;
  void SetUp() override {
    invalidate_disk_cleanup_scan_cache();
    set_handler_activator(
        [this](std::string_view id) -> std::expected<std::unique_ptr<VolumeCacheHandler>, HResult> {
          if (id != kClassId) return std::unexpected(kClassNotRegistered);
          return std::make_unique<ScriptedHandler>(script);
        });
    write_machine_hive(
        handler_key("Update Cleanup", class_value(std::string("{") + kClassId + "}")));
  }
  void TearDown() override {
    set_handler_activator({});
    invalidate_disk_cleanup_scan_cache();
  }
  contracts::WindowsDiskCleanupScan
  scan(WindowsDiskCleanupKind kind = WindowsDiskCleanupKind::UpdateCleanup,
       contracts::DiskCleanupProbe probe = contracts::never_cancelled_probe()) {
    // Scans one kind and expects exactly one answer. On a mismatch, a default scan is returned so
    // the test can go on and report further failures.
    auto answers = scan_windows_disk_cleanup({kind}, probe, false);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? contracts::WindowsDiskCleanupScan{} : answers[0];
  }
  WindowsDiskCleanupExecution
  run(contracts::DiskCleanupProbe probe = contracts::never_cancelled_probe()) {
    // Executions in these tests are always for Update Cleanup with no extra options.
    return execute_windows_disk_cleanup(WindowsDiskCleanupKind::UpdateCleanup, probe, {});
  }
};

TEST_F(Handlers, ClassIdsAreReadWithOrWithoutBracesAndAWrongTypeIsUnavailable) {
  const struct {
    std::string value_line;
    std::string outcome; // the class id, or the start of the failure
  } cases[] = {
      {class_value(std::string("{") + kClassId + "}"), kClassId},
      {class_value(kClassId), kClassId},
      {class_value("{AAAAAAAA-bbbb-CCCC-dddd-EEEEEEEEEEEE}"),
       "AAAAAAAA-bbbb-CCCC-dddd-EEEEEEEEEEEE"},
      {class_value(std::string("{") + kClassId), "cleanup handler class is invalid: "},
      {class_value("not-a-class"), "cleanup handler class is invalid: "},
      {"@=dword:00000001", "cleanup handler class is unavailable: "},
      {R"("Other"="x")", "cleanup handler class is unavailable: "},
  };
  // Each case rewrites the hive and reads the class id straight from the opened key. A success is
  // compared whole; a failure is compared only over the length of the expected prefix, so the rest
  // of the message is not checked.
  for (const auto& c : cases) {
    write_machine_hive(handler_key("Update Cleanup", c.value_line));
    auto caches = open_volume_caches_key();
    ASSERT_TRUE(caches && *caches) << c.value_line;
    auto key = (*caches)->open_subkey("Update Cleanup");
    ASSERT_TRUE(key);
    auto id = read_handler_class_id(*key);
    EXPECT_EQ(id ? *id : id.error().substr(0, c.outcome.size()), c.outcome) << c.value_line;
  }
}

TEST_F(Handlers, MeasurementCodesAreReadInTheirOrder) {
  constexpr auto kAllBits = std::numeric_limits<std::uint64_t>::max();
  // File-not-found and path-not-found read as ready with nothing to free, kFalse and kFail as
  // limited, and an all-ones size as limited. Any other success code reads as ready with its
  // bytes; for example, code 2 with 77 gives Ready and 77, and all-ones minus one is still Ready.
  const struct {
    HResult code;
    std::uint64_t space;
    WindowsDiskCleanupAvailability state;
    std::uint64_t bytes;
  } cases[] = {
      {kFileNotFound, 500, WindowsDiskCleanupAvailability::Ready, 0},
      {kPathNotFound, 500, WindowsDiskCleanupAvailability::Ready, 0},
      {kFalse, 500, WindowsDiskCleanupAvailability::Limited, 0},
      {kFail, 500, WindowsDiskCleanupAvailability::Limited, 0},
      {kOk, kAllBits, WindowsDiskCleanupAvailability::Limited, 0},
      {kOk, kAllBits - 1, WindowsDiskCleanupAvailability::Ready, kAllBits - 1},
      {2, 77, WindowsDiskCleanupAvailability::Ready, 77}, // any other success code
  };
  for (const auto& c : cases) {
    script.measurements = {{c.code, c.space}};
    const auto answer = scan();
    EXPECT_EQ(answer.availability, c.state) << std::hex << c.code;
    EXPECT_EQ(answer.bytes, c.bytes) << std::hex << c.code;
    // The handler is destroyed after every scan, whatever the code.
    EXPECT_EQ(script.alive, 0);
  }
}

TEST_F(Handlers, InitialisationUsesTheExtendedFormAndTakesAnySuccessCode) {
  script.extended = true;
  // kFalse is a success code, so initialisation goes on to the measurement.
  script.initialize = kFalse;
  script.measurements = {{kOk, 40}};
  const auto answer = scan();
  EXPECT_EQ(answer.availability, WindowsDiskCleanupAvailability::Ready);
  EXPECT_EQ(answer.bytes, 40u);
  EXPECT_EQ(answer.item_count, 1u);
  EXPECT_EQ(script.volume, "C:");
  EXPECT_EQ(script.calls,
            (std::vector<std::string>{"initialize_ex Update Cleanup", "measure", "deactivate"}));

  // With the plain form failing, nothing is measured or deactivated. The handler is still
  // destroyed, and one failure event is logged for the scan stage.
  script = Script{};
  script.initialize = kFail;
  quillvane_test::LogCapture logs;
  EXPECT_EQ(scan().availability, WindowsDiskCleanupAvailability::Limited);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"initialize"}));
  EXPECT_EQ(script.alive, 0);
  EXPECT_EQ(logs.events("windows_disk_cleanup_handler_failed").size(), 1u);
  EXPECT_TRUE(logs.contains("kind=update_cleanup stage=scan error_digest="));
}

TEST_F(Handlers, ACancelDuringAMeasurementAbortsItAndTheHandlerIsStillReleased) {
  std::atomic<bool> cancelled{false};
  // The probe turns cancelled inside the measurement, so the handler's own progress check aborts
  // it; deactivate still runs afterwards.
  script.during_measurement = [&] { cancelled = true; };
  script.measurements = {{kOk, 40}};
  const auto answer = scan(WindowsDiskCleanupKind::UpdateCleanup,
                           contracts::make_disk_cleanup_probe([&] { return cancelled.load(); }));
  EXPECT_EQ(answer.availability, WindowsDiskCleanupAvailability::Limited);
  EXPECT_EQ(script.calls, (std::vector<std::string>{"initialize", "measure", "deactivate"}));
  EXPECT_EQ(script.alive, 0);

  // Once the probe says cancelled, every later progress call aborts.
  DiskCleanupCallback callback(
      contracts::make_disk_cleanup_probe([&] { return cancelled.load(); }));
  // The callback keeps no state that lets a later call succeed; each call asks the probe again.
  EXPECT_EQ(callback.purge_progress(), kAbort);
  EXPECT_EQ(callback.scan_progress(), kAbort);
}

TEST_F(Handlers, AFailingDeactivationIsLoggedOnceAndTheMeasurementStands) {
  script.deactivate = kFail;
  script.measurements = {{kOk, 12}};
  quillvane_test::LogCapture logs;
  const auto answer = scan();
  EXPECT_EQ(answer.availability, WindowsDiskCleanupAvailability::Ready);
  // A failed deactivate does not undo a measurement already taken; it only adds one log event
  // naming the handler.
  EXPECT_EQ(answer.bytes, 12u);
  const auto lines = logs.events("windows_disk_cleanup_handler_deactivate_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("handler=Update Cleanup error_digest="), std::string::npos);
}

TEST_F(Handlers, AnExecutionPurgesVerifiesAndCountsByTheMeasurements) {
  // Each case scripts the measurement before the purge and, when the purge runs, the one after it;
  // the freed figure is their difference. For example, 100 then 30 gives 70 with one item done,
  // while an equal second value of 100 is a no_release failure. A first measurement of 0 skips
  // both the purge and the second measurement, and an aborted purge is cancelled with no second
  // measurement.
  const struct {
    const char* label;
    std::deque<std::pair<HResult, std::uint64_t>> measurements;
    HResult purge;
    WindowsDiskCleanupExecution expected;
    std::vector<std::string> calls;
    const char* log;
  } cases[] = {
      {"released",
       {{kOk, 100}, {kOk, 30}},
       kOk,
       {100, 70, 1, 0, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Completed},
       {"initialize", "measure", "purge", "measure", "deactivate"},
       nullptr},
      {"nothing to purge",
       {{kOk, 0}},
       kOk,
       {0, 0, 0, 0, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Completed},
       {"initialize", "measure", "deactivate"},
       nullptr},
      {"purge answers S_FALSE",
       {{kOk, 100}},
       kFalse,
       {100, 0, 0, 1, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Failed},
       {"initialize", "measure", "purge", "deactivate"},
       "windows_disk_cleanup_handler_failed kind=update_cleanup stage=purge error_digest="},
      {"nothing released",
       {{kOk, 100}, {kOk, 100}},
       kOk,
       {100, 0, 0, 1, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Failed},
       {"initialize", "measure", "purge", "measure", "deactivate"},
       "windows_disk_cleanup_verification_failed kind=update_cleanup reason=no_release"},
      {"verification fails",
       {{kOk, 100}, {kFail, 0}},
       kOk,
       {100, 0, 0, 1, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Failed},
       {"initialize", "measure", "purge", "measure", "deactivate"},
       "stage=verify"},
      {"preflight fails",
       {{kFail, 0}},
       kOk,
       {0, 0, 0, 1, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Failed},
       {"initialize", "measure", "deactivate"},
       "stage=preflight"},
      {"purge aborted",
       {{kOk, 100}},
       kAbort,
       {100, 0, 0, 0, WindowsDiskCleanupKind::UpdateCleanup, WindowsDiskCleanupStatus::Cancelled},
       {"initialize", "measure", "purge", "deactivate"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script = Script{};
    script.measurements = c.measurements;
    script.purge = c.purge;
    quillvane_test::LogCapture logs;
    // Equality covers every field of the execution result, including the kind and the status.
    EXPECT_EQ(run(), c.expected);
    EXPECT_EQ(script.calls, c.calls);
    // Every path, including failure and cancellation, must destroy the handler.
    EXPECT_EQ(script.alive, 0);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

TEST_F(Handlers, ACancelBeforeTheHandlerCreatesNothing) {
  script.measurements = {{kOk, 100}};
  // A probe that is already cancelled stops the execution and the scan before any handler is
  // activated, so no handler method is called.
  const auto cancelled = contracts::make_disk_cleanup_probe([] { return true; });
  EXPECT_EQ(run(cancelled),
            (WindowsDiskCleanupExecution{0, 0, 0, 0, WindowsDiskCleanupKind::UpdateCleanup,
                                         WindowsDiskCleanupStatus::Cancelled}));
  EXPECT_EQ(scan(WindowsDiskCleanupKind::UpdateCleanup, cancelled).availability,
            WindowsDiskCleanupAvailability::Limited);
  EXPECT_TRUE(script.calls.empty());
}

TEST_F(Handlers, AHandlerThatIsNotInstalledOrAPrefixWithoutTheKeyHasNothing) {
  quillvane_test::LogCapture logs;
  // Defender cache has no key in the hive, so it is not applicable and logs zero handlers. Its
  // execution completes with nothing done rather than failing.
  const auto defender = scan(WindowsDiskCleanupKind::DefenderCache);
  EXPECT_EQ(defender.availability, WindowsDiskCleanupAvailability::NotApplicable);
  EXPECT_TRUE(logs.contains("windows_disk_cleanup_scanned kind=defender_cache "
                            "availability=NotApplicable bytes=0 item_count=0 handler_count=0"));
  EXPECT_EQ(execute_windows_disk_cleanup(WindowsDiskCleanupKind::DefenderCache,
                                         contracts::never_cancelled_probe(), {}),
            (WindowsDiskCleanupExecution{0, 0, 0, 0, WindowsDiskCleanupKind::DefenderCache,
                                         WindowsDiskCleanupStatus::Completed}));

  // A hive without the VolumeCaches key is likewise not applicable, and it logs neither a limited
  // scan nor a handler failure.
  write_machine_hive("[Software\\\\Other] 1\n\n");
  logs.clear();
  EXPECT_EQ(scan().availability, WindowsDiskCleanupAvailability::NotApplicable);
  EXPECT_TRUE(logs.events("windows_disk_cleanup_scan_limited").empty());
  EXPECT_TRUE(logs.events("windows_disk_cleanup_handler_failed").empty());

  // A hive that is not a registry at all is a set-up failure.
  write_machine_hive("");
  // The file is rewritten without the registry header, so it no longer parses. The scan turns
  // limited with one set-up event, and the execution fails.
  quillvane_test::write_file(fs::path(std::getenv("WINEPREFIX")) / "system.reg", "garbage\n");
  EXPECT_EQ(scan().availability, WindowsDiskCleanupAvailability::Limited);
  EXPECT_EQ(logs.events("windows_disk_cleanup_scan_limited").size(), 1u);
  EXPECT_EQ(run().status, WindowsDiskCleanupStatus::Failed);
}

TEST_F(Handlers, TheHostHasNoHandlerObjectsSoAListedHandlerIsLimited) {
  // An empty activator stands for a host that cannot create handler objects. The listed handler
  // then makes the scan limited, and the execution fails at initialize with one failed item.
  set_handler_activator({});
  quillvane_test::LogCapture logs;
  EXPECT_EQ(scan().availability, WindowsDiskCleanupAvailability::Limited);
  EXPECT_TRUE(logs.contains("windows_disk_cleanup_handler_failed kind=update_cleanup stage=scan"));
  const auto result = run();
  EXPECT_EQ(result.status, WindowsDiskCleanupStatus::Failed);
  EXPECT_EQ(result.failed_item_count, 1u);
  EXPECT_TRUE(logs.contains("stage=initialize"));
}

TEST(DiskCleanupVolume, TheDriveLetterOfTheWindowsDirectory) {
  // The volume is the upper-cased drive letter followed by a colon, and an extended-length prefix
  // and forward slashes are accepted. Network paths, a drive with no root, and relative or empty
  // paths each fail with their own message.
  const struct {
    const char* directory;
    const char* answer;
  } cases[] = {
      {"c:\\windows", "C:"},
      {R"(\\?\D:\Windows)", "D:"},
      {"C:/Windows", "C:"},
      {R"(\\server\share\Windows)", "Windows system directory is not on a local drive"},
      {R"(\\?\UNC\server\share)", "Windows system directory is not on a local drive"},
      {"C:Windows", "Windows system directory has no drive root"},
      {"\\Windows", "Windows system directory is not absolute"},
      {"Windows", "Windows system directory is not absolute"},
      {"", "Windows system directory is not absolute"},
  };
  for (const auto& c : cases) {
    auto volume = disk_cleanup_volume_of(c.directory);
    // A success is compared by its volume and a failure by its whole message.
    EXPECT_EQ(volume ? *volume : volume.error(), c.answer) << c.directory;
  }
}

} // namespace
} // namespace quillvane_platform::linux_host::disk_cleanup
