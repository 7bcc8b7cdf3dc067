// The uninstall observations over real folders: matching by whole name and by
// publisher, what an orphaned registration is offered, the document's bytes,
// what a damaged document counts as, and when it is written.
#include "core/applications/uninstall/windows_observations.hpp"
#include "platform/contracts/platform.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/temp_tree.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace quillvane_core::applications::uninstall;
namespace contracts = quillvane_platform::contracts;
namespace shared = quillvane_core::shared;
namespace fs = std::filesystem;

// Reads in binary mode so the byte comparisons below see the document exactly as it was written.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a catalog entry whose application id and primary identifier are both derived from the
// name; the record state is Installed unless a test asks for another.
ApplicationUninstallCatalogEntry
candidate(std::string name, std::optional<std::string> publisher,
          ApplicationRecordState state = ApplicationRecordState::Installed) {
  ApplicationUninstallCatalogEntry entry;
  entry.applicationId = "application-" + name;
  entry.primaryIdentifier = name + ".id";
  entry.name = std::move(name);
  entry.publisher = std::move(publisher);
  entry.recordState = state;
  return entry;
}

// Points the observation at a temporary tree with two application data roots, Local and Roaming,
// and a data folder that SetUp does not create, so the tests can see when a save creates it.
class Observations : public ::testing::Test {
protected:
  void SetUp() override {
    top = quillvane_test::make_temp_dir("observations");
    local = top / "Local";
    roaming = top / "Roaming";
    data = top / "data";
    fs::create_directories(local);
    fs::create_directories(roaming);
    // Replaces the platform's user directory lookup so that only Local and Roaming are searched.
    sources.user_directories =
        [this]() -> quillvane_platform::PlatformResult<contracts::UserDirectories> {
      contracts::UserDirectories d;
      d.application_data_directories = {local, roaming};
      return d;
    };
    // Passes through to the real direct-directory listing unless fail_native is set, in which case
    // every listing fails and the observation must fall back.
    sources.enumerate = [this](const fs::path& root, std::uint64_t limit,
                               const std::function<bool()>& check)
        -> contracts::WalkResult<contracts::DirectPhysicalDirectories> {
      if (fail_native) return std::unexpected(contracts::WalkFailure::failed("no listing"));
      return contracts::enumerate_direct_physical_directories(root, limit, check);
    };
    // The document lands at data/uninstall-observations.json, the path that document() returns.
    sources.data_directory = [this]() -> std::optional<fs::path> { return data; };
  }

  std::expected<ObservationSummary, std::string>
  observe(std::vector<ApplicationUninstallCatalogEntry>& entries) {
    return observe_windows_applications(entries, token, sources);
  }
  fs::path document() const { return data / "uninstall-observations.json"; }

  fs::path top, local, roaming, data;
  ObservationSources sources;
  shared::CancellationToken token;
  bool fail_native = false;
};

TEST(ObservationText, NormalisationAndSignificantTokens) {
  // Normalisation lower-cases, drops spaces and punctuation, and keeps non-ASCII letters,
  // lower-casing them as well (Ä becomes ä).
  EXPECT_EQ(normalize_match_text("Tailspin Editor 2"), "tailspineditor2");
  EXPECT_EQ(normalize_match_text("Ärger-Büro"), "ärgerbüro");
  // Tokens are the lower-cased words of the name, and "ltd" is dropped as insignificant.
  EXPECT_EQ(significant_name_tokens("Fabrikam Ltd Notes"),
            (std::vector<std::string>{"fabrikam", "notes"}));
  struct Case {
    std::string_view token;
    bool significant;
  };
  // Generic words and all-digit tokens are not significant; words with non-ASCII letters, or
  // mixing letters and digits, are.
  for (const auto& c :
       {Case{"app", false}, Case{"update", false}, Case{"2024", false}, Case{"tailspin", true},
        Case{"büro", true}, Case{"x1y2", true}, Case{"launcher", false}}) {
    EXPECT_EQ(is_significant_token(c.token), c.significant) << c.token;
  }
}

TEST_F(Observations, InstalledMatchesByWholeNameOrByPublisherAndFirstScanWrites) {
  // There are six real folders in Roaming and one link in Local; the count of 6 shows the link is
  // neither counted nor matched.
  for (const char* name : {"Tailspin", "tailspin-cache", "Fabrikam Notes", "Fabrikam Ltd Notes",
                           "Update", "Contoso Notes"})
    fs::create_directories(roaming / name);
  fs::create_symlink(roaming / "Tailspin", local / "tailspin");
  std::vector<ApplicationUninstallCatalogEntry> entries{
      candidate("Tailspin", std::nullopt), candidate("Fabrikam Notes", "Fabrikam Ltd"),
      candidate("Notes", "Contoso"), candidate("Update", "Update")};
  const auto summary = observe(entries);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->relatedDirectoryCount, 6u); // the link is no folder
  const auto saved = read_observation_document(read_text(document()));
  ASSERT_TRUE(saved);
  std::map<std::string, std::vector<std::string>> paths;
  for (const auto& e : saved->entries)
    paths[e.name] = e.possibleRelatedPaths;
  // "Tailspin" matches only the folder with the same normalised name, while tailspin-cache
  // normalises to tailspincache and is left out.
  EXPECT_EQ(paths["Tailspin"], (std::vector<std::string>{(roaming / "Tailspin").string()}));
  // "Fabrikam Notes" matches the folder with its own name and not "Fabrikam Ltd Notes".
  EXPECT_EQ(paths["Fabrikam Notes"],
            (std::vector<std::string>{(roaming / "Fabrikam Notes").string()}));
  // No folder is called just "Notes", so Contoso's "Notes" is matched through its publisher, to
  // "Contoso Notes".
  EXPECT_EQ(paths["Notes"], (std::vector<std::string>{(roaming / "Contoso Notes").string()}));
  // "Update" by Update gets nothing although an Update folder exists; the ObservationText test
  // treats update as an insignificant token.
  EXPECT_TRUE(paths["Update"].empty());
  for (const auto& e : entries)
    EXPECT_TRUE(e.possibleRelatedPaths.empty()); // installed candidates keep none
}

TEST_F(Observations, OrphanIsOfferedRememberedFoldersThatStillExist) {
  // "Tailspin Data" normalises to something other than "tailspin", so only local/Tailspin is
  // remembered by this first, installed scan.
  fs::create_directories(local / "Tailspin");
  fs::create_directories(local / "Tailspin Data" / "deeper");
  std::vector<ApplicationUninstallCatalogEntry> first{candidate("Tailspin", std::nullopt)};
  ASSERT_TRUE(observe(first));

  // Later the application's files are gone; its registration stays.
  auto orphan = candidate("Tailspin", std::nullopt, ApplicationRecordState::OrphanedRegistration);
  // The orphan has the same application id as in the first scan, so it is offered the folder
  // remembered under that id.
  std::vector<ApplicationUninstallCatalogEntry> second{orphan};
  const auto before = read_text(document());
  ASSERT_TRUE(observe(second));
  EXPECT_EQ(second[0].possibleRelatedPaths,
            (std::vector<std::string>{(local / "Tailspin").string()}));
  // An orphan's scan neither refreshes nor adds to its observation, so the document's bytes do not
  // change.
  EXPECT_EQ(read_text(document()), before); // the orphan's observation stays as it was

  // Never observed: no whole-name match for an orphan.
  auto stranger = candidate("Tailspin", std::nullopt, ApplicationRecordState::OrphanedRegistration);
  // Same name but an id that was never observed: orphans get no whole-name match, so nothing is
  // offered.
  stranger.applicationId = "application-other";
  std::vector<ApplicationUninstallCatalogEntry> third{stranger};
  ASSERT_TRUE(observe(third));
  EXPECT_TRUE(third[0].possibleRelatedPaths.empty());

  // Once the folder is gone it is no longer offered.
  fs::remove_all(local / "Tailspin");
  // A remembered folder is offered only while it still exists.
  std::vector<ApplicationUninstallCatalogEntry> fourth{orphan};
  ASSERT_TRUE(observe(fourth));
  EXPECT_TRUE(fourth[0].possibleRelatedPaths.empty());
}

// The document is outside input: a remembered text that reaches the root
// itself or above it through "." or ".." is never offered as a folder.
TEST_F(Observations, RememberedTextsWithDotComponentsAreNotOffered) {
  fs::create_directories(local / "Tailspin");
  ObservationDocument doc;
  // Fields in order are applicationId, primaryIdentifier, sourceIdentities, name, publisher,
  // applicationPath, possibleRelatedPaths and observedAtMs; only the last remembered path is
  // spelled without a dot component.
  doc.entries.push_back(
      {"application-Tailspin",
       "Tailspin.id",
       {},
       "Tailspin",
       std::nullopt,
       std::nullopt,
       {(local / "..").string(), (local / ".").string(), (local / "Tailspin" / "..").string(),
        (local / "." / "Tailspin").string(), (local / "Tailspin").string()},
       1});
  fs::create_directories(data);
  quillvane_test::write_file(document(), write_observation_document(doc));
  std::vector<ApplicationUninstallCatalogEntry> orphan{
      candidate("Tailspin", std::nullopt, ApplicationRecordState::OrphanedRegistration)};
  ASSERT_TRUE(observe(orphan));
  // Even local/./Tailspin, which names the same existing folder, is dropped; only the plain
  // spelling is offered.
  EXPECT_EQ(orphan[0].possibleRelatedPaths,
            (std::vector<std::string>{(local / "Tailspin").string()}));
}

TEST_F(Observations, UnchangedScanWritesNothingAndAChangedNameRefreshes) {
  fs::create_directories(roaming / "Tailspin");
  std::vector<ApplicationUninstallCatalogEntry> entries{candidate("Tailspin", "Tailspin Toys")};
  ASSERT_TRUE(observe(entries));
  const auto first = read_text(document());
  const auto first_time = fs::last_write_time(document());
  // A second scan with unchanged entries leaves both the bytes and the modification time alone, so
  // no rewrite takes place at all.
  ASSERT_TRUE(observe(entries));
  EXPECT_EQ(read_text(document()), first);
  EXPECT_EQ(fs::last_write_time(document()), first_time);

  // Renaming the entry under the same application id replaces its saved observation instead of
  // adding a second one.
  entries[0].name = "Tailspin Studio";
  ASSERT_TRUE(observe(entries));
  const auto saved = read_observation_document(read_text(document()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->entries.size(), 1u);
  EXPECT_EQ(saved->entries[0].name, "Tailspin Studio");
}

TEST_F(Observations, DocumentFormAndWhatCountsAsAbsent) {
  ObservationDocument doc;
  doc.entries.push_back({"application-a",
                         "a.id",
                         {{"windows_registry", "A"}},
                         "A \"x\"",
                         std::nullopt,
                         "/p",
                         {"/r/A"},
                         12});
  // Keys are written in a fixed order with no whitespace, publisher is written as null when
  // absent, and quotes are escaped; reading the bytes back gives an equal document.
  const auto bytes = write_observation_document(doc);
  EXPECT_EQ(
      bytes,
      R"({"schemaVersion":3,"entries":[{"applicationId":"application-a","primaryIdentifier":"a.id",)"
      R"("sourceIdentities":[{"source":"windows_registry","identifier":"A"}],"name":"A \"x\"",)"
      R"("publisher":null,"applicationPath":"/p","possibleRelatedPaths":["/r/A"],"observedAtMs":12}]})");
  EXPECT_EQ(read_observation_document(bytes), doc);
  // Without publisher and path: both read as none.
  const auto short_form = read_observation_document(
      R"({"schemaVersion":3,"entries":[{"applicationId":"i","primaryIdentifier":"p","sourceIdentities":[],)"
      R"("name":"n","possibleRelatedPaths":[],"observedAtMs":1}]})");
  // The reader accepts a document where publisher and applicationPath are left out entirely.
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->entries[0].publisher);
  // Rejected in turn: a wrong schema version, an unknown top-level key, a duplicated key, a
  // missing observedAtMs, an unknown key inside a source identity, and text after the document.
  for (
      const char* bad : {
          R"({"schemaVersion":2,"entries":[]})",
          R"({"schemaVersion":3,"entries":[],"extra":1})",
          R"({"schemaVersion":3,"schemaVersion":3,"entries":[]})",
          R"({"schemaVersion":3,"entries":[{"applicationId":"i","primaryIdentifier":"p","sourceIdentities":[],"name":"n","possibleRelatedPaths":[]}]})",
          R"({"schemaVersion":3,"entries":[{"applicationId":"i","primaryIdentifier":"p","sourceIdentities":[{"source":"s","identifier":"i","x":1}],"name":"n","possibleRelatedPaths":[],"observedAtMs":1}]})",
          R"({"schemaVersion":3,"entries":[]} x)",
      }) {
    EXPECT_FALSE(read_observation_document(bad)) << bad;
  }

  // A document over 2 MiB is absent and overwritten by the next save.
  fs::create_directories(data);
  // 2'097'153 bytes is one byte over 2 MiB (2'097'152).
  quillvane_test::write_file(document(), std::string(2'097'153, ' '));
  std::vector<ApplicationUninstallCatalogEntry> none;
  ASSERT_TRUE(observe(none));
  // With no entries to record, the save replaces the oversized file with an empty document.
  EXPECT_EQ(read_text(document()), R"({"schemaVersion":3,"entries":[]})");
}

TEST_F(Observations, WhatIsNotARegularFileAtTheDocumentIsNeitherWaitedOnNorKept) {
  const fs::path elsewhere = top / "elsewhere.json";
  quillvane_test::write_file(elsewhere, "keep");
  fs::create_directories(data);
  // Each non-regular file kind the helper plants, made from elsewhere.json, is placed at the
  // document path in turn.
  for (const auto& planted : quillvane_test::planted_non_regular_files(elsewhere)) {
    SCOPED_TRACE(planted.name);
    ASSERT_TRUE(planted.plant(document()));
    // A FIFO read with a blocking open would hang the scan for good.
    ASSERT_EQ(quillvane_test::run_bounded([&] {
                std::vector<ApplicationUninstallCatalogEntry> none;
                return observe(none) ? 0 : 1;
              }),
              0);
    std::vector<ApplicationUninstallCatalogEntry> none;
    // After the scan the planted entry sits under the .quarantine name, a fresh empty document has
    // taken its place, and elsewhere.json still holds its text.
    ASSERT_TRUE(observe(none));
    EXPECT_EQ(read_text(document()), R"({"schemaVersion":3,"entries":[]})");
    EXPECT_TRUE(fs::exists(fs::symlink_status(data / "uninstall-observations.json.quarantine")));
    EXPECT_EQ(read_text(elsewhere), "keep");
    // Clears both names so the next kind is planted at an empty path.
    fs::remove_all(data / "uninstall-observations.json.quarantine");
    fs::remove(document());
  }
}

TEST_F(Observations, AFailedNativeListingFallsBackAndAFailedSaveOnlyWarns) {
  fs::create_directories(roaming / "Tailspin");
  fail_native = true;
  quillvane_test::LogCapture logs;
  // The data folder cannot be made: a file stands where it should be.
  quillvane_test::write_file(data, "not a folder");
  std::vector<ApplicationUninstallCatalogEntry> entries{
      candidate("Tailspin", "Tailspin Toys", ApplicationRecordState::OrphanedRegistration),
      candidate("Other", std::nullopt)};
  // The orphan is changed to "Notes" by "Tailspin", so its only offer is "Tailspin Notes" through
  // the publisher; the Tailspin folder is not offered to an orphan.
  entries[0].publisher = "Tailspin";
  fs::create_directories(roaming / "Tailspin Notes");
  entries[0].name = "Notes";
  const auto summary = observe(entries);
  ASSERT_TRUE(summary);
  // Both Roaming folders are counted even though every native listing failed, so the fallback
  // still lists them, with one failure event for each root, Local and Roaming.
  EXPECT_EQ(summary->relatedDirectoryCount, 2u);
  EXPECT_EQ(logs.events("application_observation_native_enumeration_failed").size(), 2u);
  EXPECT_EQ(logs.events("application_uninstall_observation_save_failed").size(), 1u);
  EXPECT_EQ(entries[0].possibleRelatedPaths,
            (std::vector<std::string>{(roaming / "Tailspin Notes").string()}));
}

TEST_F(Observations, CancelledBeforeACandidateWritesNothing) {
  std::vector<ApplicationUninstallCatalogEntry> entries{candidate("Tailspin", std::nullopt)};
  // The listing's only effect is to cancel the token, so the cancellation is seen after listing
  // and before any candidate is processed.
  sources.enumerate = [this](const fs::path&, std::uint64_t, const std::function<bool()>&)
      -> contracts::WalkResult<contracts::DirectPhysicalDirectories> {
    token.cancel();
    return contracts::DirectPhysicalDirectories{};
  };
  const auto summary = observe(entries);
  ASSERT_FALSE(summary);
  // A cancelled scan returns an error and leaves no document behind.
  EXPECT_EQ(summary.error(), "operation cancelled");
  EXPECT_FALSE(fs::exists(document()));
}

TEST_F(Observations, MoreThanFourMatchesKeepTheFirstByLowerCasePath) {
  for (const char* name : {"Notes E", "notes D", "Notes C", "Notes B", "notes A"})
    fs::create_directories(roaming / (std::string("Fabrikam ") + name));
  // All five Fabrikam folders match "Notes" by Fabrikam through the publisher, and their names mix
  // "Notes" and "notes".
  std::vector<ApplicationUninstallCatalogEntry> entries{candidate("Notes", "Fabrikam")};
  ASSERT_TRUE(observe(entries));
  const auto saved = read_observation_document(read_text(document()));
  ASSERT_TRUE(saved);
  // Only four are kept, ordered by lower-cased path, A to D, and E is dropped; plain byte order
  // would have put every "Notes" ahead of every "notes".
  EXPECT_EQ(saved->entries[0].possibleRelatedPaths,
            (std::vector<std::string>{
                (roaming / "Fabrikam notes A").string(), (roaming / "Fabrikam Notes B").string(),
                (roaming / "Fabrikam Notes C").string(), (roaming / "Fabrikam notes D").string()}));
}

TEST_F(Observations, OnlyTheNewest2048AreKept) {
  ObservationDocument old;
  // Fills the document to 2048 entries, with observedAtMs running from 5000 for application-0 down
  // to 2953 for application-2047.
  for (int i = 0; i < 2048; ++i) {
    old.entries.push_back({"application-" + std::to_string(i),
                           "id" + std::to_string(i),
                           {},
                           "n",
                           std::nullopt,
                           std::nullopt,
                           {},
                           static_cast<std::uint64_t>(5000 - i)});
  }
  quillvane_test::write_file(document(), write_observation_document(old));
  // The new observation brings the count to 2049, so the oldest entry, application-2047, is
  // dropped.
  std::vector<ApplicationUninstallCatalogEntry> entries{candidate("Tailspin", std::nullopt)};
  ASSERT_TRUE(observe(entries));
  const auto saved = read_observation_document(read_text(document()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->entries.size(), 2048u);
  // The new entry, stamped at the current time, comes first, so entries are kept newest first.
  EXPECT_EQ(saved->entries.front().name, "Tailspin");
  EXPECT_EQ(saved->entries.back().applicationId, "application-2046"); // the oldest went
}

} // namespace
