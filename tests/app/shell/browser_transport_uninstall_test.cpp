// The application uninstall over HTTP against the real program, on
// applications registered in the test's Wine prefix with Wine's own `reg add`.
// Their uninstallers are real Windows programs of the prefix: Wine's reg.exe
// deleting the application's own registration, or failing to. The catalog
// scan, the preparation with its preview, a dry run, a real run with its
// progress events, the registrations afterwards and the history record.
#include "app/ipc/uninstall_records.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "tests/app/ipc_post.hpp"
#include "tests/app/served_program.hpp"
#include "tests/support/wine_prefix.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

using nlohmann::json;
using quillvane_test::Answer;
using quillvane_test::EventReader;
using quillvane_test::post;

const std::string kUninstallKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
const std::string kReg = R"(C:\windows\system32\reg.exe)";

class WinePrefixUninstallOverHttp : public ::testing::Test {
protected:
  // When WinePrefix::create yields nothing, the test is skipped instead of failed, and prefix
  // stays empty; no test body runs in that case.
  void SetUp() override {
    auto made = quillvane_test::WinePrefix::create();
    if (!made) GTEST_SKIP() << "Wine is not installed";
    prefix.emplace(std::move(*made));
  }

  // An application whose uninstaller deletes the registration named `target`
  // (its own, or another that does not exist, which makes reg.exe fail).
  void register_application(const std::string& key, const std::string& name,
                            const std::string& target) {
    // For example, target QvAlpha gives: C:\windows\system32\reg.exe delete
    // "HKCU\...\Uninstall\QvAlpha" /f. The /f makes reg.exe delete without asking, so the
    // uninstaller never waits for input.
    const std::string uninstall = kReg + " delete \"" +
                                  kUninstallKey.substr(0, kUninstallKey.size() - 1) + "\\" +
                                  target + "\" /f";
    ASSERT_TRUE(
        prefix->reg_add({kUninstallKey + key, "/v", "DisplayName", "/t", "REG_SZ", "/d", name}));
    ASSERT_TRUE(prefix->reg_add(
        {kUninstallKey + key, "/v", "UninstallString", "/t", "REG_SZ", "/d", uninstall}));
    ASSERT_TRUE(prefix->reg_add(
        {kUninstallKey + key, "/v", "EstimatedSize", "/t", "REG_DWORD", "/d", "4"}));
  }

  // True when reg query succeeds inside the prefix, that is, when the registration key still
  // exists.
  bool registered(const std::string& key) {
    return prefix->run_wine({"reg", "query", kUninstallKey + key}).has_value();
  }

  // Finds a catalog candidate by its display name, or returns nullptr when there is none; the
  // callers assert on the result before using it.
  static const json* candidate(const json& catalog, const std::string& name) {
    for (const auto& entry : catalog["candidates"]) {
      if (entry["name"] == name) return &entry;
    }
    return nullptr;
  }

  std::optional<quillvane_test::WinePrefix> prefix;
};

TEST_F(WinePrefixUninstallOverHttp, RemovesApplicationsReportsFailuresAndRecordsTheBatch) {
  register_application("QvAlpha", "Qv Alpha", "QvAlpha");
  register_application("QvBeta", "Qv Beta", "QvBeta");
  register_application("QvStubborn", "Qv Stubborn", "QvNoSuchKey");
  register_application("QvVanishing", "Qv Vanishing", "QvVanishing");
  // Registry writes are flushed before the program scans, and again after each later change to the
  // prefix, so the scans see them.
  prefix->flush();

  quillvane_test::ServedProgram program;
  const Answer scan =
      post(program.port, program.token, "scan_application_uninstall_catalog", {{"ignored", 1}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  const json catalog = scan.value();
  ASSERT_TRUE(catalog["inventoryComplete"].get<bool>()) << scan.body;
  json selections = json::array();
  // Each of the four must be ready and have exactly one component; a selection pairs the
  // application's id with that component's id.
  for (const std::string name : {"Qv Alpha", "Qv Beta", "Qv Stubborn", "Qv Vanishing"}) {
    const json* entry = candidate(catalog, name);
    ASSERT_NE(entry, nullptr) << name << " " << scan.body;
    EXPECT_EQ((*entry)["capability"], "ready") << name;
    ASSERT_EQ((*entry)["components"].size(), 1u) << name;
    selections.push_back({{"applicationId", (*entry)["applicationId"]},
                          {"componentIds", {(*entry)["components"][0]["componentId"]}}});
  }

  const Answer prepared =
      post(program.port, program.token, "prepare_application_uninstall_batch",
           {{"selections", selections}, {"catalogRevision", catalog["catalogRevision"]}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // Preparing with the revision the scan just returned plans against the kept catalog, which the
  // cache-hit line in the program's output confirms.
  EXPECT_NE(program.wait_for_output("application_uninstall_prepare_catalog_cache_hit")
                .find("application_uninstall_prepare_catalog_cache_hit"),
            std::string::npos);
  // A revision that is not the cached one: planned against a fresh scan,
  // whose revision the plans carry.
  const Answer fresh = post(program.port, program.token, "prepare_application_uninstall_batch",
                            {{"selections", selections}, {"catalogRevision", "stale"}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.value()["plan"]["catalogRevision"], catalog["catalogRevision"]);
  EXPECT_NE(program.wait_for_output("application_uninstall_prepare_catalog_cache_miss")
                .find("application_uninstall_prepare_catalog_cache_miss"),
            std::string::npos);
  // The plan from the first preparation, sealed against the original catalog, drives both the dry
  // run and the real run.
  const json plan = prepared.value()["plan"];
  const json preview = prepared.value()["preview"];
  EXPECT_TRUE(preview["dryRun"].get<bool>());
  EXPECT_EQ(preview["failedItemCount"], 0);
  EXPECT_EQ(preview["previewedItemCount"], 4);
  // Four applications at 4096 bytes each.
  EXPECT_EQ(preview["previewedBytes"], 4 * 4096);

  // The reader is started before the execute call so no progress event is missed; it stops at the
  // finalizing event, and join waits for that.
  EventReader dry_events(program.port, program.token, {R"("stage":"finalizing")"});
  const Answer dry = post(program.port, program.token, "execute_application_uninstall_batch",
                          {{"plan", plan}, {"dryRun", true}});
  ASSERT_EQ(dry.status, 200) << dry.body;
  dry_events.join();
  // A dry run: validating once, once more per application, finalizing.
  std::vector<std::string> stages;
  for (const auto& p : dry_events.payloads("application-uninstall-execution-progress"))
    stages.push_back(p["stage"]);
  // Six stages: one validating for the batch, one for each of the four applications, then
  // finalizing.
  EXPECT_EQ(stages, (std::vector<std::string>{"validating", "validating", "validating",
                                              "validating", "validating", "finalizing"}));
  EXPECT_TRUE(dry.value()["dryRun"].get<bool>());
  EXPECT_EQ(dry.value()["previewedItemCount"], 4);
  // A dry run saves no history and deletes no registration.
  EXPECT_EQ(post(program.port, program.token, "list_history", json::object()).value(),
            json::array());
  EXPECT_TRUE(registered("QvAlpha"));

  // One application goes away between preparation and execution.
  ASSERT_TRUE(prefix->run_wine({"reg", "delete", kUninstallKey + "QvVanishing", "/f"}));
  prefix->flush();

  EventReader events(program.port, program.token, {R"("stage":"finalizing")"});
  const Answer run = post(program.port, program.token, "execute_application_uninstall_batch",
                          {{"plan", plan}, {"dryRun", false}});
  ASSERT_EQ(run.status, 200) << run.body;
  events.join();
  const json result = run.value();
  EXPECT_FALSE(result["dryRun"].get<bool>());
  // Alpha and Beta are affected. Stubborn fails with nativeInstallerFailed, and Vanishing fails
  // with applicationUnavailable, making two failures.
  EXPECT_EQ(result["selectedApplicationCount"], 4);
  EXPECT_EQ(result["affectedApplicationCount"], 2);
  EXPECT_EQ(result["failedApplicationCount"], 2);
  EXPECT_TRUE(result["releasedBytesIsEstimate"].get<bool>());
  std::map<std::string, json> by_name;
  for (const auto& r : result["results"]) {
    EXPECT_FALSE(r["dryRun"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["historySaved"].get<bool>()) << r.dump();
    const std::string name = r["applicationName"].is_null() ? "" : r["applicationName"];
    by_name[name] = r;
  }
  EXPECT_EQ(by_name["Qv Alpha"]["actions"][0]["status"], "completed") << run.body;
  EXPECT_EQ(by_name["Qv Alpha"]["releasedBytes"], 4096);
  EXPECT_EQ(by_name["Qv Beta"]["actions"][0]["status"], "completed") << run.body;
  EXPECT_EQ(by_name["Qv Stubborn"]["actions"][0]["status"], "failed") << run.body;
  EXPECT_EQ(by_name["Qv Stubborn"]["actions"][0]["reason"], "nativeInstallerFailed") << run.body;
  // The vanished application has no name in the fresh catalog.
  EXPECT_EQ(by_name[""]["actions"][0]["reason"], "applicationUnavailable") << run.body;

  // Progress: validating, then uninstalling before and after each application,
  // finalizing last.
  const auto progress = events.payloads("application-uninstall-execution-progress");
  // Ten events: one validating, two uninstalling for each of the four applications (indices 1 to
  // 8), and one finalizing.
  ASSERT_EQ(progress.size(), 10u) << events.text();
  EXPECT_EQ(progress.front()["stage"], "validating");
  EXPECT_TRUE(progress.front()["currentApplicationId"].is_null());
  for (std::size_t i = 1; i < 9; ++i)
    EXPECT_EQ(progress[i]["stage"], "uninstalling") << i;
  EXPECT_EQ(progress.back()["stage"], "finalizing");
  EXPECT_EQ(progress.back()["completedApplicationCount"], 4);
  EXPECT_EQ(progress.back()["completedApplications"].size(), 4u);

  EXPECT_FALSE(registered("QvAlpha"));
  EXPECT_FALSE(registered("QvBeta"));
  EXPECT_TRUE(registered("QvStubborn"));

  const json history = post(program.port, program.token, "list_history", json::object()).value();
  ASSERT_EQ(history.size(), 1u) << history.dump();
  const json& record = history[0];
  EXPECT_EQ(record["category"], "applicationUninstall");
  // Some applications completed and others failed, so the record's outcome is
  // completedWithWarnings rather than a failure.
  EXPECT_EQ(record["outcome"], "completedWithWarnings");
  EXPECT_FALSE(record["dryRun"].get<bool>());
  EXPECT_EQ(record["selectedItemCount"], 4);
  EXPECT_EQ(record["affectedItemCount"], 2);
  EXPECT_EQ(record["failedItemCount"], 2);
  // The history record carries no byte total, although the run's result flags its released bytes
  // as an estimate.
  EXPECT_TRUE(record["releasedBytes"].is_null());
  const json& details = record["details"]["payload"];
  EXPECT_EQ(details["batchId"], plan["batchId"]);
  ASSERT_EQ(details["applications"].size(), 4u);
}

// Three applications, cancelled while the second one's uninstaller (Wine's
// ping.exe, waiting half a minute) runs: the first keeps its result, the
// wait for the second is given up and the third never starts.
TEST_F(WinePrefixUninstallOverHttp, CancelWhileAnUninstallerRunsLeavesItAndCancelsTheRest) {
  // key.substr(2) drops "Qv", so the display names become "Qv One", "Qv Two" and "Qv Three".
  for (const std::string key : {"QvOne", "QvTwo", "QvThree"})
    register_application(key, "Qv " + key.substr(2), key);
  prefix->flush();
  quillvane_test::ServedProgram program;
  // Plans run in the order of their application ids: learn it, then give the
  // second application the uninstaller that waits.
  const auto scan = [&] {
    const Answer answer =
        post(program.port, program.token, "scan_application_uninstall_catalog", json::object());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.value();
  };
  std::vector<std::pair<std::string, std::string>> order; // id, key
  const json first_scan = scan();
  for (const std::string key : {"QvOne", "QvTwo", "QvThree"}) {
    const json* entry = candidate(first_scan, "Qv " + key.substr(2));
    ASSERT_NE(entry, nullptr) << first_scan.dump();
    order.emplace_back((*entry)["applicationId"], key);
  }
  // Sorting the (id, key) pairs by id gives the execution order, so order[1] names the application
  // that runs second.
  std::ranges::sort(order);
  // Overwrites only the second application's UninstallString; its registration is never deleted,
  // so it would stay registered even without the cancel.
  ASSERT_TRUE(prefix->reg_add({kUninstallKey + order[1].second, "/v", "UninstallString", "/t",
                               "REG_SZ", "/d", "C:\\windows\\system32\\ping.exe -n 30 127.0.0.1"}));
  prefix->flush();
  // The catalog is scanned again so its candidates and revision reflect the new uninstall string
  // before the batch is prepared.
  const json catalog = scan();
  json selections = json::array();
  for (const auto& [id, key] : order) {
    const json* entry = candidate(catalog, "Qv " + key.substr(2));
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ((*entry)["capability"], "ready") << entry->dump();
    selections.push_back(
        {{"applicationId", id}, {"componentIds", {(*entry)["components"][0]["componentId"]}}});
  }
  const Answer prepared =
      post(program.port, program.token, "prepare_application_uninstall_batch",
           {{"selections", selections}, {"catalogRevision", catalog["catalogRevision"]}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;

  EventReader events(program.port, program.token, {R"("stage":"finalizing")"});
  // The execute call blocks until the batch ends, so it runs on another thread while this one
  // watches the events and posts the cancel.
  auto running = std::async(std::launch::async, [&] {
    return post(program.port, program.token, "execute_application_uninstall_batch",
                {{"plan", prepared.value()["plan"]}, {"dryRun", false}});
  });
  // The second application's turn has begun once its first progress record is out.
  const std::string second_turn =
      R"("currentApplicationId":")" + order[1].first + R"(","completedApplications":[{)";
  // The progress is polled for at most 3000 × 10 ms, or 30 seconds.
  for (int i = 0; i < 3000 && !events.seen(second_turn); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(events.seen(second_turn)) << events.text();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer cancel =
      post(program.port, program.token, "cancel_application_uninstall_execution", json::object());
  EXPECT_EQ(cancel.status, 200);
  // The cancel must make the blocked execute call return, and the result still comes back with
  // status 200.
  const Answer run = running.get();
  ASSERT_EQ(run.status, 200) << run.body;
  events.join();

  const json results = run.value()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["actions"][0]["status"], "completed") << run.body;
  EXPECT_EQ(results[1]["actions"][0]["status"], "cancelled") << run.body;
  EXPECT_EQ(results[1]["actions"][0]["reason"], "externalUninstallerContinuing") << run.body;
  EXPECT_EQ(results[2]["actions"][0]["status"], "cancelled") << run.body;
  EXPECT_TRUE(results[2]["actions"][0]["reason"].is_null()) << run.body;
  // The program's log must show the wait for the running uninstaller given up with reason
  // user_cancelled.
  EXPECT_NE(quillvane_test::ServedProgram::wait_for_log("application_uninstall_wait_detached")
                .find("application_uninstall_wait_detached reason=user_cancelled"),
            std::string::npos);

  const json history = post(program.port, program.token, "list_history", json::object()).value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["outcome"], "cancelled");
  // The first application's reg.exe deleted its own key; the third never ran, so its key remains.
  EXPECT_FALSE(registered(order[0].second));
  EXPECT_TRUE(registered(order[2].second));
}

// Without any registered application: the argument contracts, a prepare
// before any scan and one after it, and a plan that was changed after sealing.
TEST(UninstallCommandsOverHttp, ArgumentErrorsCacheMissAndAChangedPlan) {
  namespace u = quillvane_core::applications::uninstall;
  quillvane_test::ServedProgram program;
  // A prepare sent before any scan has no kept catalog to use: the log shows a cache miss, and it
  // fails with operationFailed because the named application does not exist.
  const Answer prepared = post(
      program.port, program.token, "prepare_application_uninstall_batch",
      {{"selections", {{{"applicationId", "application-x"}, {"componentIds", {"component-y"}}}}},
       {"catalogRevision", "r"}});
  EXPECT_EQ(prepared.status, 422);
  EXPECT_EQ(prepared.value()["code"], "operationFailed") << prepared.body;
  const auto log = quillvane_test::ServedProgram::wait_for_log(
      "application_uninstall_prepare_catalog_cache_miss");
  EXPECT_NE(log.find("application_uninstall_prepare_catalog_cache_miss"), std::string::npos);

  // Seals a one-component plan locally and serializes it with the program's own batch-plan writer,
  // so execute gets a well-formed plan without any scan.
  auto sealed = u::seal_uninstall_plan(
      "application-x", "r",
      {{"component-y", u::ApplicationComponentKind::NativeInstaller, 4, 1, std::string(64, 'a')}});
  ASSERT_TRUE(sealed.value);
  auto batch = u::seal_uninstall_batch("r", {*sealed.value});
  ASSERT_TRUE(batch.value);
  json plan = json::parse(quillvane_lib::ipc::json::to_text(
      *batch.value, &quillvane_lib::ipc::write_application_uninstall_batch_plan));
  // Without dryRun, and with dryRun null: an argument error, nothing starts.
  for (const json& args : {json{{"plan", plan}}, json{{"plan", plan}, {"dryRun", nullptr}}}) {
    const Answer refused =
        post(program.port, program.token, "execute_application_uninstall_batch", args);
    EXPECT_EQ(refused.status, 422);
    EXPECT_NE(refused.body.find("invalid args `dryRun`"), std::string::npos) << refused.body;
  }

  // Changing one item's expectedBytes after sealing makes even a dry run fail with
  // operationFailed.
  plan["plans"][0]["items"][0]["expectedBytes"] = 5;
  const Answer changed = post(program.port, program.token, "execute_application_uninstall_batch",
                              {{"plan", plan}, {"dryRun", true}});
  EXPECT_EQ(changed.status, 422);
  EXPECT_EQ(changed.value()["code"], "operationFailed") << changed.body;

  // The scan accepts any argument object; the catalog's schemaVersion is checked here.
  const Answer scan = post(program.port, program.token, "scan_application_uninstall_catalog",
                           {{"anything", {1, 2}}});
  ASSERT_EQ(scan.status, 200) << scan.body;
  EXPECT_EQ(scan.value()["schemaVersion"], 8);
  // The scanned catalog is kept: a prepare naming its revision plans against it.
  const json revision = scan.value()["catalogRevision"];
  ASSERT_TRUE(revision.is_string()) << scan.body;
  const Answer hit = post(
      program.port, program.token, "prepare_application_uninstall_batch",
      {{"selections", {{{"applicationId", "application-x"}, {"componentIds", {"component-y"}}}}},
       {"catalogRevision", revision}});
  EXPECT_EQ(hit.status, 422) << hit.body; // the catalog has no such application
  const auto after = quillvane_test::ServedProgram::wait_for_log(
      "application_uninstall_prepare_catalog_cache_hit");
  EXPECT_NE(after.find("application_uninstall_prepare_catalog_cache_hit"), std::string::npos);
}

} // namespace
