// The tool-backed cleaners (conda, the container build cache): their report
// readers, and whole previews and executions driven by stub executables that
// the tests write (fixture output, exit codes, sleeps, floods, a binary
// replaced after the inventory recorded it).
#include "core/cleanup/cleaners/conda_cache.hpp"
#include "core/cleanup/cleaners/docker_build_cache.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace quillvane_core::cleanup::cleaners {
namespace {

namespace fs = std::filesystem;
namespace command = quillvane_platform::command;
using quillvane_test::write_file;
using S = CleanupActionStatus;
using Reason = CleanupReasonCode;

// Builds a command result with the given stdout and exit code, leaving every other field at its
// default.
command::ControlledCommandOutput output(std::string text, std::uint32_t exit_code = 0) {
  command::ControlledCommandOutput out;
  out.stdout_data = std::move(text);
  out.exit_code = exit_code;
  return out;
}

TEST(CondaReport, BytesAndItemsComeFromTheReportAlone) {
  const std::string home = quillvane_test::sandbox_home().native();
  struct Case {
    std::string json;
    std::uint32_t exit_code;
    std::optional<ToolBytes> expected; // none: the failure below
    ToolCommandFailure failure = ToolCommandFailure::InvalidOutput;
  };
  // total_size 36 = 10 + 20 + 1 + 2 + 3. Items = 4 index files + 1 log file + 5 packages = 10. The
  // `other` key is ignored.
  const std::string two_caches =
      R"({"success": true, "index_cache": {"files": ["a","b","c","d"]}, "logfiles": {"files": ["l"]},
          "tarballs": {"pkg_sizes": {"/c1": {"p1": 10, "p2": 20}, "/c2": {"p3": 1, "p4": 2, "p5": 3}},
                       "total_size": 36}, "other": [1, 2]})";
  // Worked failures: total_size 301 against package sizes summing to 300, a false or missing
  // "success", two JSON documents, duplicate keys at the top or in `tarballs`, a negative size,
  // and sizes overflowing 64 bits. Inside `pkg_sizes` a duplicate package "a" is accepted and
  // counts once, with total 7. Trailing whitespace is allowed.
  const std::vector<Case> cases = {
      {two_caches, 0, ToolBytes{36, 10}},
      {R"({"success": true})", 0, ToolBytes{0, 0}},
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/c": {"a": 100, "b": 200}}, "total_size": 301}})",
       0, std::nullopt},
      {R"({"success": false})", 0, std::nullopt},
      {R"({"index_cache": {"files": []}})", 0, std::nullopt},
      {R"({"success": true} {"success": true})", 0, std::nullopt},
      {R"({"success": true, "success": true})", 0, std::nullopt},
      {R"({"success": true, "tarballs": {"total_size": 1, "total_size": 1, "pkg_sizes": {"/c": {"a": 1}}}})",
       0, std::nullopt},
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/c": {"a": 5, "a": 7}}, "total_size": 7}})",
       0, ToolBytes{7, 1}},
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/c": {"a": -1}}, "total_size": 0}})", 0,
       std::nullopt},
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/c": {"a": 18446744073709551615, "b": 1}}}})",
       0, std::nullopt},
      {R"({"success": true})"
       "\n  \t",
       0, ToolBytes{0, 0}},
      {R"({"success": true})", 1, std::nullopt, ToolCommandFailure::NonZeroExit},
      // A package cache or a listed file in a folder the cleanup-root guard
      // refuses makes the report unusable: conda is never asked to clean there.
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/": {"a": 1}}, "total_size": 1}})", 0,
       std::nullopt},
      {R"({"success": true, "tarballs": {"pkg_sizes": {")" + home +
           R"(": {"a": 1}}, "total_size": 1}})",
       0, std::nullopt},
      {R"({"success": true, "tarballs": {"pkg_sizes": {"/etc": {"a": 1}}, "total_size": 1}})", 0,
       std::nullopt},
      {R"({"success": true, "logfiles": {"files": [")" + home + R"(/Documents/x.log"]}})", 0,
       std::nullopt},
      {R"({"success": true, "index_cache": {"files": [")" + home + R"(/thesis.txt"]}})", 0,
       std::nullopt},
      {R"({"success": true, "tarballs": {"pkg_sizes": {")" + home +
           R"(/miniconda3/pkgs": {"a": 4}}, "total_size": 4}})",
       0, ToolBytes{4, 1}},
  };
  // ASSERT_FALSE guards the `error()` call below; each message prints the JSON of the failing
  // case.
  for (const auto& c : cases) {
    auto read = read_conda_clean_output(output(c.json, c.exit_code));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json;
      EXPECT_EQ(read->bytes, c.expected->bytes) << c.json;
      EXPECT_EQ(read->items, c.expected->items) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.failure) << c.json;
    }
  }
}

TEST(DockerSize, UnitsAndDigitsAreReadExactly) {
  // Decimal units multiply by powers of 1000 and "iB" units by powers of 1024. Fractions are
  // truncated, not rounded: 17.2 × 1 048 576 = 18 035 507.2 gives 18 035 507, and 1.999999999 kB
  // gives 1 999. Nine fractional digits are accepted and ten are rejected. "1." is accepted, but
  // ".5", "KB", a space, or a missing unit are rejected. UINT64_MAX bytes fits, and one more does
  // not.
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
      {"1.5GB", 1'500'000'000ULL},
      {"1.5GiB", 1'610'612'736ULL},
      {"17.2MiB", 18'035'507ULL},
      {"2.5kB", 2'500ULL},
      {"1.999999999kB", 1'999ULL},
      {"1.GB", 1'000'000'000ULL},
      {"0B", 0ULL},
      {"18446744073709551615B", 18'446'744'073'709'551'615ULL},
      {"18446744073709551616B", std::nullopt},
      {".5GB", std::nullopt},
      {"1KB", std::nullopt},
      {"1 GB", std::nullopt},
      {"1.0000000001GB", std::nullopt},
      {"1.1.1GB", std::nullopt},
      {"-1B", std::nullopt},
      {"B", std::nullopt},
      {"16EB", std::nullopt},
      {"12", std::nullopt},
      {"99999999999999999999999999999999999999999TiB", std::nullopt},
  };
  for (const auto& [text, bytes] : cases)
    EXPECT_EQ(parse_docker_size(text), bytes) << text;
}

TEST(DockerReport, OnlyRecordsNeitherInUseNorSharedCount) {
  // Builds one BuildCache record whose InUse, Shared and Size are JSON strings.
  const auto rec = [](std::string in_use, std::string shared, std::string size) {
    return R"({"InUse":")" + in_use + R"(","Shared":")" + shared + R"(","Size":")" + size +
           R"(","ID":"x"})";
  };
  struct Case {
    std::string json;
    std::optional<ToolBytes> expected;
  };
  // Only records with InUse "false" and Shared "false" count, and a 0B record adds neither bytes
  // nor an item. A single malformed record fails the whole report: "True" or "yes", a JSON
  // boolean, a missing Size, or a duplicate key. A missing or null BuildCache also fails.
  const std::vector<Case> cases = {
      {R"({"BuildCache": []})", ToolBytes{0, 0}},
      {R"({"BuildCache": [)" + rec("false", "false", "1.5GB") + "," + rec("true", "false", "2GB") +
           "]}",
       ToolBytes{1'500'000'000, 1}},
      {R"({"BuildCache": [)" + rec("false", "true", "1GB") + "," + rec("false", "false", "0B") +
           "]}",
       ToolBytes{0, 0}},
      {R"({"BuildCache": [)" + rec("false", "false", "1GB") + "," + rec("True", "false", "1GB") +
           "]}",
       std::nullopt},
      {R"({"BuildCache": [)" + rec("yes", "false", "1GB") + "]}", std::nullopt},
      {R"({"BuildCache": [{"InUse":"false","Shared":"false"}]})", std::nullopt},
      {R"({"BuildCache": [{"InUse":false,"Shared":"false","Size":"1B"}]})", std::nullopt},
      {R"({"BuildCache": [{"InUse":"false","InUse":"false","Shared":"false","Size":"1B"}]})",
       std::nullopt},
      {R"({"Images": []})", std::nullopt},
      {R"({"BuildCache": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_docker_build_cache_output(output(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << c.json;
      EXPECT_EQ(read->bytes, c.expected->bytes) << c.json;
      EXPECT_EQ(read->items, c.expected->items) << c.json;
    } else {
      EXPECT_EQ(read.error(), ToolCommandFailure::InvalidOutput) << c.json;
    }
  }
}

// A stub tool in a fresh folder: its answers are files beside it, so a test
// changes what the "tool" says between its runs.
class StubTool {
public:
  // Each switch is matched anywhere in the argument string, and the report branch is tested first.
  // Reports print `after` once `cleaned` exists and `before` otherwise. Clean touches `cleaned`
  // before anything else, so even a failed or killed clean switches the next report to `after`.
  // `report_escape` records the script's pid, starts a setsid grandchild that records its own pid
  // and sleeps 300 s, and then sleeps 30 s. `clean_flood` writes 5 000 000 zero bytes to stdout.
  StubTool(std::string name, std::string_view report_switch, std::string_view clean_switch)
      : dir_(quillvane_test::make_temp_dir("tool")), path_(dir_ / name) {
    const std::string d = dir_.string();
    write_file(
        path_,
        "#!/bin/sh\n"
        "d='" +
            d +
            "'\n"
            "echo \"$@\" >> \"$d/calls\"\n"
            "id -u > \"$d/uid\"\n"
            "case \"$*\" in\n"
            "  *'" +
            std::string(report_switch) +
            "'*)\n"
            "    if [ -e \"$d/report_escape\" ]; then\n"
            "      echo $$ > \"$d/child\"\n"
            "      setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 300' sh \"$d\" &\n"
            "      sleep 30\n"
            "    fi\n"
            "    if [ -e \"$d/report_sleep\" ]; then sleep 30; fi\n"
            "    if [ -e \"$d/cleaned\" ]; then cat \"$d/after\"; else cat \"$d/before\"; fi\n"
            "    exit $(cat \"$d/report_exit\" 2>/dev/null || echo 0) ;;\n"
            "  *'" +
            std::string(clean_switch) +
            "'*)\n"
            "    touch \"$d/cleaned\"\n"
            "    if [ -e \"$d/clean_sleep\" ]; then sleep 20; fi\n"
            "    if [ -e \"$d/clean_flood\" ]; then head -c 5000000 /dev/zero; fi\n"
            "    cat \"$d/clean\" 2>/dev/null\n"
            "    exit $(cat \"$d/clean_exit\" 2>/dev/null || echo 0) ;;\n"
            "esac\n"
            "exit 3\n");
    fs::permissions(path_, fs::perms::owner_all);
    // The identity is read once, here. A file later replaced at the same path no longer matches
    // what the inventory holds.
    identity_ = *command::read_file_identity(path_);
    inventory_.resolved_tools.emplace(name, identity_);
    inventory_.tools.insert(name);
    inventory_.tools_complete = true;
    inventory_.system_complete = true;
  }
  void set(std::string_view file, std::string_view content) const {
    write_file(dir_ / file, content);
  }
  void flag(std::string_view file) const { write_file(dir_ / file, ""); }
  // The next report shows "before" again.
  void uncleaned() const { fs::remove(dir_ / "cleaned"); }
  // Counts the invocations whose arguments contain `word` as a substring, so a test can check how
  // often each command ran.
  int calls_with(std::string_view word) const {
    std::ifstream in(dir_ / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) ++n;
    return n;
  }
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const fs::path& path() const { return path_; }
  const InstalledInventory& inventory() const { return inventory_; }
  // Hands the tool and its folder to the unprivileged user.
  void give_away() {
    quillvane_test::give_to_unprivileged_user(dir_);
    // The identity is read again after the hand-over, and the inventory is rebuilt from it. The
    // cleaners then see the file as it is now.
    identity_ = *command::read_file_identity(path_);
    inventory_.resolved_tools.clear();
    inventory_.resolved_tools.emplace(path_.filename().string(), identity_);
  }
  // Returns the first whitespace-separated word of the file, or an empty string when the file is
  // missing.
  std::string recorded(std::string_view file) const {
    std::ifstream in(dir_ / file);
    std::string word;
    in >> word;
    return word;
  }

private:
  fs::path dir_, path_;
  command::ExecutableIdentity identity_;
  InstalledInventory inventory_;
};

// The first package carries all `bytes` and the rest carry 0; total_size equals `bytes`. Items =
// packages + index files, so conda_report(50'000, 2, 8) gives 10 items. With no packages, "/pkgs"
// is an empty object.
std::string conda_report(std::uint64_t bytes, int packages, int index_files) {
  std::string sizes;
  for (int i = 0; i < packages; ++i)
    sizes +=
        (i ? "," : "") + ("\"p" + std::to_string(i) + "\": " + std::to_string(i == 0 ? bytes : 0));
  std::string files;
  for (int i = 0; i < index_files; ++i)
    files += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  return R"({"success": true, "index_cache": {"files": [)" + files +
         R"(]}, "tarballs": {"pkg_sizes": {"/pkgs": {)" + sizes +
         "}}, \"total_size\": " + std::to_string(bytes) + "}}";
}

class CondaCleaner : public ::testing::Test {
protected:
  // "--dry-run" marks conda's report call and "--yes" its clean call.
  StubTool tool{"conda", "--dry-run", "--yes"};
  CondaCacheCleaner cleaner;
};

TEST_F(CondaCleaner, PreviewFollowsTheInventoryAndTheReport) {
  InstalledInventory complete;
  complete.tools_complete = complete.system_complete = true;
  // conda is absent from a complete inventory: NotApplicable and unavailable. When only the system
  // side is incomplete, the rule stays available but is Limited and not selectable.
  auto absent = cleaner.preview(complete, {});
  EXPECT_EQ(absent.status, CleanupRuleStatus::NotApplicable);
  EXPECT_FALSE(absent.available);
  InstalledInventory partial;
  partial.tools_complete = true;
  auto unknown = cleaner.preview(partial, {});
  EXPECT_EQ(unknown.status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(unknown.available);
  EXPECT_FALSE(unknown.selectable);
  EXPECT_EQ(cleaner.execute(complete, false, {}).reasonCode, Reason::RequiredToolUnavailable);

  tool.set("before", conda_report(50'000, 2, 8));
  auto found = cleaner.preview(tool.inventory(), {});
  EXPECT_EQ(found.status, CleanupRuleStatus::Found);
  EXPECT_EQ(found.bytes, 50'000U);
  EXPECT_EQ(found.fileCount, 10U);
  EXPECT_TRUE(found.selectable);
  EXPECT_EQ(found.category, CleanupRuleCategory::Development);
  // The exact call log shows the preview ran one dry-run report and no clean.
  EXPECT_EQ(tool.calls(), "clean --index-cache --tarballs --logfiles --dry-run --json\n");

  tool.set("before", R"({"success": true})");
  // A report with nothing to remove previews as Clean, not Found with zero bytes.
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Clean);

  quillvane_test::LogCapture logs;
  tool.set("report_exit", "1");
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(logs.contains("conda_cache_cleaner_failed stage=preview reason=NonZeroExit"));
}

TEST_F(CondaCleaner, FloodedOutputAndAReplacedBinaryAreRefused) {
  quillvane_test::LogCapture logs;
  // 4 MiB + 1 bytes of output is refused as CommandUnavailable before it is parsed, not as
  // InvalidOutput.
  tool.set("before", std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(logs.contains("stage=preview reason=CommandUnavailable"));

  tool.set("before", conda_report(10, 1, 0));
  // The same script text is written to a new file at the same path. Its identity no longer matches
  // the recorded one, so preflight refuses it and `--yes` never runs.
  const std::string script = [&] {
    std::ifstream in(tool.path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  fs::remove(tool.path());
  write_file(tool.path(), script); // same text, a new file
  fs::permissions(tool.path(), fs::perms::owner_all);
  auto r = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(r.status, S::Failed);
  EXPECT_EQ(r.reasonCode, Reason::PreflightFailed);
  EXPECT_TRUE(logs.contains("stage=execute_preflight reason=ExecutableChanged"));
  EXPECT_EQ(tool.calls_with("--yes"), 0);
}

TEST_F(CondaCleaner, ExecuteMeasuresCleansAndVerifies) {
  // An empty report completes at once without running the clean command.
  tool.set("before", conda_report(0, 0, 0));
  auto nothing = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(nothing.status, S::Completed);
  EXPECT_EQ(nothing.bytesExpected, 0U);
  EXPECT_EQ(tool.calls_with("--yes"), 0);

  tool.set("before", conda_report(50'000, 4, 6));
  auto dry = cleaner.execute(tool.inventory(), true, {});
  EXPECT_EQ(dry.status, S::Previewed);
  EXPECT_EQ(dry.bytesExpected, 50'000U);
  EXPECT_EQ(tool.calls_with("--yes"), 0);

  tool.set("clean", R"({"success": true})");
  // After the clean, 1 000 bytes and 2 items remain. Released = 50 000 − 1 000 = 49 000, affected
  // = 10 − 2 = 8, and the 2 left over are the failed items.
  tool.set("after", conda_report(1'000, 1, 1));
  auto partial = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(tool.calls_with("clean --index-cache --tarballs --logfiles --yes --json"), 1);
  EXPECT_EQ(partial.status, S::Partial);
  EXPECT_EQ(partial.reasonCode, Reason::VerificationFailed);
  EXPECT_EQ(partial.releasedBytes, 49'000U);
  EXPECT_EQ(partial.affectedItemCount, 8U);
  EXPECT_EQ(partial.failedItemCount, 2U);
  EXPECT_EQ(partial.actionKind, CleanupActionKind::Command);

  // Removing `cleaned` lets the measurement before the clean read `before` again; the clean itself
  // recreates the file.
  tool.uncleaned();
  tool.set("after", R"({"success": true})");
  quillvane_test::LogCapture logs;
  auto done = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(done.status, S::Completed);
  EXPECT_EQ(done.releasedBytes, 50'000U);
  EXPECT_EQ(done.affectedItemCount, 10U);
  EXPECT_TRUE(logs.contains("conda_cache_clean_completed bytes_before=50000 bytes_after=0 "
                            "items_before=10 items_after=0"));
}

// A clean that fails after conda removed part of the cache reports what it freed.
TEST_F(CondaCleaner, FailedCleanReportsWhatWasFreedMeanwhile) {
  tool.set("before", conda_report(50'000, 4, 6));
  // The clean exits 1, yet the after-report shows 50 000 − 20 000 = 30 000 bytes and 10 − 2 = 8
  // items freed. Both are reported as Partial.
  tool.set("after", conda_report(20'000, 2, 0));
  tool.set("clean_exit", "1");
  quillvane_test::LogCapture logs;
  auto r = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(r.status, S::Partial);
  EXPECT_EQ(r.reasonCode, Reason::ExecutionFailed);
  EXPECT_EQ(r.releasedBytes, 30'000U);
  EXPECT_EQ(r.affectedItemCount, 8U);
  EXPECT_TRUE(logs.contains("stage=clean reason=NonZeroExit"));

  // When the after-report equals the before-report, nothing was freed, and the failed clean is a
  // plain failure.
  tool.set("after", conda_report(50'000, 4, 6));
  tool.uncleaned();
  auto nothing = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(nothing.status, S::Failed);
  EXPECT_EQ(nothing.reasonCode, Reason::ExecutionFailed);
  EXPECT_EQ(nothing.releasedBytes, 0U);
}

TEST_F(CondaCleaner, CancellationWhileCleaningEndsTheRun) {
  tool.set("before", conda_report(50'000, 4, 6));
  tool.set("after", conda_report(50'000, 4, 6));
  // The clean sleeps 20 s and cancel comes at 500 ms. A finish under 15 s shows the command was
  // ended, not awaited. The result code is ExecutionFailed; the cancellation appears only in the
  // log.
  tool.flag("clean_sleep");
  shared::CancellationToken token;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    token.cancel();
  });
  quillvane_test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  auto r = cleaner.execute(tool.inventory(), false, token);
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(r.status, S::Failed);
  EXPECT_EQ(r.reasonCode, Reason::ExecutionFailed);
  EXPECT_TRUE(logs.contains("conda_cache_cleaner_failed stage=clean reason=Cancelled"));
}

class DockerCleaner : public ::testing::Test {
protected:
  // Builds a report with one unused, unshared record per size.
  static std::string cache(std::initializer_list<const char*> sizes) {
    std::string records;
    for (const char* size : sizes)
      records += std::string(records.empty() ? "" : ",") +
                 R"({"ID":"r","InUse":"false","Shared":"false","Size":")" + size + "\"}";
    return R"({"BuildCache": [)" + records + "]}";
  }
  // "system df" marks docker's report call and "builder prune" its clean call.
  StubTool tool{"docker", "system df", "builder prune"};
  DockerBuildCacheCleaner cleaner;
};

TEST_F(DockerCleaner, PruneThenVerifyCountsWhatLeft) {
  tool.set("before", cache({"3500B", "500B"}));
  // 3 500 of the 4 000 bytes go. The 500B record still listed afterwards is not counted as a
  // failed item.
  tool.set("after", cache({"500B"}));
  auto preview = cleaner.preview(tool.inventory(), {});
  EXPECT_EQ(preview.status, CleanupRuleStatus::Found);
  EXPECT_EQ(preview.group, CleanupRuleGroup::Container);
  EXPECT_EQ(preview.bytes, 4'000U);
  // Each docker call carries "--context default" before its subcommand.
  EXPECT_EQ(tool.calls(), "--context default system df --verbose --format json\n");
  auto r = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(r.status, S::Completed);
  EXPECT_EQ(r.releasedBytes, 3'500U);
  EXPECT_EQ(r.affectedItemCount, 1U);
  EXPECT_EQ(r.failedItemCount, 0U);
  EXPECT_EQ(tool.calls_with("--context default builder prune --all --force"), 1);
}

TEST_F(DockerCleaner, PruneFailuresAreExecutionFailures) {
  tool.set("before", cache({"4000B"}));
  tool.set("after", cache({"4000B"}));
  tool.set("clean_exit", "1");
  {
    quillvane_test::LogCapture logs;
    // A failed prune with no change is logged as one prune_failed event with no stderr, and the
    // generic cleaner_failed event is not emitted.
    auto r = cleaner.execute(tool.inventory(), false, {});
    EXPECT_EQ(r.status, S::Failed);
    EXPECT_EQ(r.reasonCode, Reason::ExecutionFailed);
    EXPECT_EQ(logs.events("docker_build_cache_prune_failed").size(), 1U);
    EXPECT_TRUE(logs.contains("docker_build_cache_prune_failed reason=nonZeroExit stderr_bytes=0"));
    EXPECT_TRUE(logs.events("docker_build_cache_cleaner_failed").empty());
  }
  // The same failing prune, but 4 000 − 1 000 = 3 000 bytes are gone, so the result is Partial.
  tool.set("after", cache({"1000B"}));
  tool.uncleaned();
  auto partial = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(partial.status, S::Partial);
  EXPECT_EQ(partial.releasedBytes, 3'000U);

  // Removing `clean_exit` makes the flooded prune exit 0, so only its 5 000 000-byte output causes
  // the failure.
  fs::remove(tool.path().parent_path() / "clean_exit");
  tool.flag("clean_flood");
  tool.set("after", cache({"4000B"}));
  tool.uncleaned();
  quillvane_test::LogCapture logs;
  auto flooded = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(flooded.status, S::Failed);
  EXPECT_TRUE(
      logs.contains("docker_build_cache_cleaner_failed stage=prune reason=CommandUnavailable"));

  tool.uncleaned();
  // A cache of only 0B records completes without anything to prune; a dry run reports the 9 bytes
  // as expected.
  tool.set("before", cache({"0B"}));
  EXPECT_EQ(cleaner.execute(tool.inventory(), false, {}).status, S::Completed);
  tool.set("before", cache({"9B"}));
  auto dry = cleaner.execute(tool.inventory(), true, {});
  EXPECT_EQ(dry.status, S::Previewed);
  EXPECT_EQ(dry.bytesExpected, 9U);
}

// The disk-usage report has 10 seconds; a tool that hangs is ended by the runner.
TEST_F(DockerCleaner, AReportThatTimesOutIsLimited) {
  tool.set("before", cache({"1B"}));
  tool.flag("report_sleep");
  quillvane_test::LogCapture logs;
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(
      logs.contains("docker_build_cache_cleaner_failed stage=preview reason=CommandUnavailable"));
}

// A report that never ends, with a grandchild that left the session: the
// scan's time-out ends both, and the execution's preflight of that selection
// fails at once instead of waiting for the tool again.
TEST_F(DockerCleaner, AHangingReportEndsWholeAndIsNotWaitedForTwice) {
  tool.set("before", cache({"1B"}));
  tool.flag("report_escape");
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Limited);
  // The check uses /proc, so it holds only where /proc exists. Any survivor is killed so it cannot
  // outlive the test.
  for (const char* name : {"child", "escaped"}) {
    const std::string pid = tool.recorded(name);
    ASSERT_FALSE(pid.empty()) << name;
    const bool left = fs::exists("/proc/" + pid);
    EXPECT_FALSE(left) << name << " survived the time-out";
    if (left) ::kill(std::stoi(pid), SIGKILL);
  }
  // Taken before execution, so any rerun of the report during preflight would raise the count.
  const int reports = tool.calls_with("system df");
  const auto start = std::chrono::steady_clock::now();
  const auto r = cleaner.execute(tool.inventory(), false, {});
  // Preflight returns in under 5 s, well below the 30 s the stub would sleep, and runs neither the
  // report nor a prune.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.status, S::Failed);
  EXPECT_EQ(tool.calls_with("system df"), reports) << "the preflight ran the report again";
  EXPECT_EQ(tool.calls_with("builder prune"), 0);

  // The next scan runs the tool again; once it answers, so does the preflight.
  fs::remove(tool.path().parent_path() / "report_escape");
  // With the marker gone, the scan answers again, and a dry-run execution passes preflight.
  EXPECT_EQ(cleaner.preview(tool.inventory(), {}).status, CleanupRuleStatus::Found);
  EXPECT_EQ(cleaner.execute(tool.inventory(), true, {}).status, S::Previewed);
}

TEST(ToolCleanerRights, AsRootCondaAndDockerOthersOwnNeverRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rights rule drops rights only as root";
  // Both stubs are handed to the unprivileged user before their previews run. Each then records
  // the uid that ran it.
  StubTool conda{"conda", "--dry-run", "--yes"};
  StubTool docker{"docker", "system df", "builder prune"};
  conda.give_away();
  docker.give_away();
  (void)CondaCacheCleaner().preview(conda.inventory(), {});
  (void)DockerBuildCacheCleaner().preview(docker.inventory(), {});
  EXPECT_EQ(conda.recorded("uid"), std::to_string(quillvane_test::kUnprivilegedId));
  EXPECT_EQ(docker.recorded("uid"), std::to_string(quillvane_test::kUnprivilegedId));
}

TEST_F(DockerCleaner, VerifyFailureIsPartialWithNothingReleased) {
  tool.set("before", cache({"4000B"}));
  // An after-report that is not JSON leaves the result unverified: Partial, with 0 bytes claimed
  // as released.
  tool.set("after", "not json");
  auto r = cleaner.execute(tool.inventory(), false, {});
  EXPECT_EQ(r.status, S::Partial);
  EXPECT_EQ(r.reasonCode, Reason::VerificationFailed);
  EXPECT_EQ(r.releasedBytes, 0U);
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners
