// The AI model stores: roots from the environment and the Jan settings file,
// the candidate rules, the fingerprint's exact layout, and preview plus clean
// over real fixture stores (a hub cache with blobs and snapshots, an Ollama
// library), with links to canaries outside that must survive.
#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "platform/support/blake3.hpp"
#include "platform/support/path_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/temp_tree.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillvane_core::cleanup::cleaners::ai_model_storage {
namespace {

namespace fs = std::filesystem;
using quillvane_test::write_file;
using quillvane_test::write_sized_file;

// These are all the variables a store root may read, including the Windows app-data ones. SetUp
// and TearDown clear them all so no test inherits the runner's environment.
constexpr const char* kVariables[] = {
    "HF_HUB_CACHE",  "HUGGINGFACE_HUB_CACHE", "HF_HOME", "TORCH_HOME",  "MODELSCOPE_CACHE",
    "OLLAMA_MODELS", "TFHUB_CACHE_DIR",       "APPDATA", "LOCALAPPDATA"};

class AiModelStores : public ::testing::Test {
protected:
  // Clearing the stored preview of every provider means a clean without a preview made in the same
  // test fails preflight.
  void SetUp() override {
    for (const char* name : kVariables)
      ::unsetenv(name);
    for (const auto& p : ai_model_providers())
      store_ai_model_preview(p.rule_id, std::nullopt);
    home = quillvane_test::sandbox_home();
  }
  void TearDown() override {
    for (const char* name : kVariables)
      ::unsetenv(name);
  }

  // The directories are rooted in the sandbox home. The Jan settings and fallback are expected
  // under "roaming", and the TensorFlow Hub default under "tmp".
  quillvane_platform::contracts::UserDirectories places() const {
    quillvane_platform::contracts::UserDirectories d;
    d.profile_directory = home;
    d.temporary_directory = home / "tmp";
    d.local_app_data_directory = home / "local";
    d.application_data_directories = {home / "local", home / "roaming"};
    return d;
  }

  // The pointer is dereferenced unchecked; the tests pass only ids of the listed providers.
  static const AiModelProvider& provider(std::string_view id) {
    return *find_ai_model_provider(id);
  }

  static const CleanupRuleSummary& line(const std::vector<CleanupRuleSummary>& lines,
                                        std::string_view id) {
    for (const auto& s : lines)
      if (s.ruleId == id) return s;
    throw std::runtime_error("no line");
  }

  // Each path is reduced to its last component, so expectations compare names in the order the
  // selector returns them.
  static std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
      out.push_back(p.filename().string());
    return out;
  }

  fs::path home;
};

// Ids are matched byte for byte: a change of case or a leading space is not a cleaner id.
TEST_F(AiModelStores, ProvidersAreThirteenAndIdsMatchExactly) {
  EXPECT_EQ(ai_model_providers().size(), 13U);
  EXPECT_TRUE(is_ai_model_cleaner_id("special.ai-model-ollama"));
  EXPECT_FALSE(is_ai_model_cleaner_id("special.ai-model-Ollama"));
  EXPECT_FALSE(is_ai_model_cleaner_id(" special.ai-model-ollama"));
}

TEST_F(AiModelStores, RootsFollowTheEnvironmentInOrder) {
  quillvane_test::LogCapture logs;
  ::setenv("HF_HUB_CACHE", "relative/hub", 1);
  ::setenv("HUGGINGFACE_HUB_CACHE", "/abs/hub", 1);
  // HF_HUB_CACHE is read first, but it is relative, so it is logged as ignored and
  // HUGGINGFACE_HUB_CACHE gives the root.
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-hugging-face")),
            fs::path("/abs/hub"));
  EXPECT_TRUE(
      logs.contains("ai_model_environment_path_ignored variable=HF_HUB_CACHE reason=notAbsolute"));
  ::unsetenv("HF_HUB_CACHE");
  ::unsetenv("HUGGINGFACE_HUB_CACHE");
  ::setenv("HF_HOME", "/hf", 1);
  // HF_HOME gains "hub": "/hf" becomes "/hf/hub".
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-hugging-face")),
            fs::path("/hf/hub"));
  ::unsetenv("HF_HOME");
  // With no variable set, the root defaults to .cache/huggingface/hub under the profile directory.
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-hugging-face")),
            home / ".cache/huggingface/hub");

  ::setenv("MODELSCOPE_CACHE", "/ms/MODELS", 1);
  // A MODELSCOPE_CACHE such as "/ms/MODELS" is used as it stands. The next case shows that
  // "/ms/hub" gains "models".
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-modelscope")),
            fs::path("/ms/MODELS"));
  ::setenv("MODELSCOPE_CACHE", "/ms/hub", 1);
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-modelscope")),
            fs::path("/ms/hub/models"));
  ::setenv("TORCH_HOME", "/torch", 1);
  // TORCH_HOME feeds two providers: checkpoints go under hub/checkpoints and repositories under
  // hub itself.
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-pytorch")),
            fs::path("/torch/hub/checkpoints"));
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-cache-pytorch-hub-repositories")),
            fs::path("/torch/hub"));
  // With TFHUB_CACHE_DIR unset, the root falls under the temporary directory.
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-tensorflow-hub")),
            home / "tmp/tfhub_modules");
  ::setenv("LOCALAPPDATA", "not/absolute", 1);
  // A relative LOCALAPPDATA gives no root at all rather than falling back to
  // local_app_data_directory.
  EXPECT_EQ(resolve_ai_model_root(places(), provider("special.ai-model-gpt4all")), std::nullopt);
}

TEST_F(AiModelStores, JanSettingsDecideTheRoot) {
  const auto jan = provider("special.ai-model-jan");
  const fs::path settings = home / "roaming/Jan/settings.json";
  const fs::path fallback = home / "roaming/Jan/data/models";
  // With no settings file, the Jan root is data/models under the roaming directory.
  EXPECT_EQ(resolve_ai_model_root(places(), jan), fallback);
  struct Case {
    std::string text;
    std::optional<fs::path> root;
    std::string_view log;
  };
  // Cases: a value that is not an object, or a data_folder that is not a string, keeps the
  // fallback without a log. An absolute string gains "models". A relative path, trailing text or
  // the raw byte pair gives no root and logs a reason, with a digest in place of error text.
  const std::vector<Case> cases = {
      {"[1, 2]", fallback, ""},
      {R"({"data_folder": 7})", fallback, ""},
      {R"({"data_folder": "/elsewhere"})", fs::path("/elsewhere/models"), ""},
      {R"({"data_folder": "rel/dir"})", std::nullopt,
       "ai_model_jan_settings_ignored reason=notAbsolute"},
      {R"({"data_folder": "/x"} trailing)", std::nullopt,
       "ai_model_jan_settings_invalid error_digest="},
      {"\xff\xfe", std::nullopt, "ai_model_jan_settings_unreadable error_digest="},
  };
  // Each case overwrites the same settings file, and a fresh capture per case keeps a log line
  // from an earlier case from matching.
  for (const auto& c : cases) {
    quillvane_test::LogCapture logs;
    write_file(settings, c.text);
    EXPECT_EQ(resolve_ai_model_root(places(), jan), c.root) << c.text;
    // An empty expectation means the log is not checked; it does not mean nothing was logged.
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.text;
    }
  }
}

// A settings file that is a FIFO, a link or larger than 1 MiB is a failure of
// the store, never a hang or a read without end.
TEST_F(AiModelStores, JanSettingsThatAreNoSmallRegularFileFailTheStore) {
  const auto jan = provider("special.ai-model-jan");
  const fs::path settings = home / "roaming/Jan/settings.json";
  fs::create_directories(settings.parent_path());
  // The settings path is a FIFO with no writer. The test finishing at all shows the resolver does
  // not block opening it, and it returns no root.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  EXPECT_EQ(resolve_ai_model_root(places(), jan), std::nullopt);
  fs::remove(settings);

  write_file(home / "outside.json", R"({"data_folder": "/linked"})");
  // The link's target holds valid settings, so the empty result shows the link itself is refused,
  // not its content.
  fs::create_symlink(home / "outside.json", settings);
  EXPECT_EQ(resolve_ai_model_root(places(), jan), std::nullopt);
  fs::remove(settings);

  quillvane_test::LogCapture logs;
  // A valid object followed by 1 MiB of spaces puts the file just past the 1 MiB limit named
  // above.
  write_file(settings, R"({"data_folder": "/big"})" + std::string(1024 * 1024, ' '));
  EXPECT_EQ(resolve_ai_model_root(places(), jan), std::nullopt);
  EXPECT_TRUE(logs.contains("ai_model_jan_settings_unreadable error_digest="));
}

TEST_F(AiModelStores, CandidateRulesKeepOnlyTheirEntries) {
  const fs::path root = home / "store";
  struct Case {
    std::string_view id;
    std::vector<std::string> dirs, files, links;
    std::vector<std::string> expected;
  };
  // Per case: Hugging Face keeps only real directories starting "models--". Whisper keeps regular
  // ".pt" files in any case but not a bare ".pt". Pytorch keeps every regular file, hidden ones
  // too. TF Hub keeps the 40-character name of A's but drops a 39-character one and one ending in
  // zz. Jan keeps only non-hidden folders.
  const std::vector<Case> cases = {
      {"special.ai-model-hugging-face",
       {"models--a--b", "datasets--x"},
       {"models--file"},
       {"models--c--d"},
       {"models--a--b"}},
      {"special.ai-model-whisper",
       {"large.pt"},
       {"base.pt", "tiny.PT", ".pt", "x.pth"},
       {"link.pt"},
       {"base.pt", "tiny.PT"}},
      {"special.ai-model-pytorch", {"dir"}, {".hidden", "w.bin"}, {"l"}, {".hidden", "w.bin"}},
      {"special.ai-model-tensorflow-hub",
       {std::string(40, 'A'), std::string(39, 'a'), std::string(38, '0') + "zz"},
       {},
       {},
       {std::string(40, 'A')}},
      {"special.ai-model-jan", {"m1", ".cache"}, {"f"}, {}, {"m1"}},
  };
  for (const auto& c : cases) {
    // The store is rebuilt for each case, so one case's entries never reach the next.
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& d : c.dirs)
      fs::create_directories(root / d);
    for (const auto& f : c.files)
      write_file(root / f, "x");
    // Every link points at one real directory outside the store, so a kept link would show the
    // selector followed it.
    fs::create_directories(home / "target");
    for (const auto& l : c.links)
      fs::create_directory_symlink(home / "target", root / l);
    auto kept = select_ai_model_candidate_paths(provider(c.id), root);
    ASSERT_TRUE(kept) << c.id;
    EXPECT_EQ(names(*kept), c.expected) << c.id;
  }

  // A repository needs hubconf.py and must not be hidden: .git holds one and is still skipped, and
  // plain holds none.
  fs::remove_all(root);
  fs::create_directories(root / ".git");
  write_file(root / ".git/hubconf.py", "");
  write_file(root / "repo/hubconf.py", "");
  fs::create_directories(root / "plain");
  auto repos =
      select_ai_model_candidate_paths(provider("special.ai-cache-pytorch-hub-repositories"), root);
  ASSERT_TRUE(repos);
  EXPECT_EQ(names(*repos), std::vector<std::string>{"repo"});

  // LM Studio looks one level deeper and returns full paths. A hidden folder at either level is
  // skipped.
  fs::remove_all(root);
  fs::create_directories(root / "publisher/model");
  fs::create_directories(root / "publisher/.cache");
  fs::create_directories(root / ".hidden/inner");
  auto nested = select_ai_model_candidate_paths(provider("special.ai-model-lm-studio"), root);
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 1U);
  EXPECT_EQ(nested->front(), root / "publisher/model");
}

TEST_F(AiModelStores, OllamaLibraryIsItsBlobsAndManifestsWhenItsStructureHolds) {
  const auto& ollama = provider("special.ai-model-ollama");
  const fs::path root = home / "ollama";
  fs::create_directories(root);
  // An empty root is no error, just no candidates.
  EXPECT_TRUE(select_ai_model_candidate_paths(ollama, root)->empty());
  fs::create_directories(root / "blobs");
  // blobs without manifests is a structure mismatch, an error rather than an empty list.
  EXPECT_EQ(select_ai_model_candidate_paths(ollama, root).error(),
            "ollamaModelRootStructureMismatch");
  fs::create_directories(home / "elsewhere");
  // A manifests folder that is a link also fails the structure check.
  fs::create_directory_symlink(home / "elsewhere", root / "manifests");
  EXPECT_EQ(select_ai_model_candidate_paths(ollama, root).error(),
            "ollamaModelRootStructureMismatch");
  fs::remove(root / "manifests");
  fs::create_directories(root / "manifests");
  // An unrelated file in the root is never offered. Only blobs and manifests come back, in that
  // order.
  write_file(root / "thesis.txt", "not the store's");
  EXPECT_EQ(*select_ai_model_candidate_paths(ollama, root),
            (std::vector<fs::path>{root / "blobs", root / "manifests"}));

  fs::remove_all(root);
  fs::create_directories(home / "real");
  // The root itself being a link gives an error, not an empty list.
  fs::create_directory_symlink(home / "real", root);
  EXPECT_FALSE(select_ai_model_candidate_paths(ollama, root)); // a link on the way
}

// OLLAMA_MODELS (or another store's variable) naming the home, a folder above
// it, a content folder or "/" offers nothing and deletes nothing there.
TEST_F(AiModelStores, AStoreVariablePointedAtAProtectedFolderOffersNothing) {
  // Each file is planted both in the home and in Documents, so a store pointed at either would
  // have real content to list and delete.
  for (const char* file : {"blobs/sha256-1", "manifests/m", "models--x/blob", "thesis.txt"}) {
    write_sized_file(home / file, 7);
    write_sized_file(home / "Documents" / file, 7);
  }
  const struct {
    const char* variable;
    const char* id;
  } stores[] = {{"OLLAMA_MODELS", "special.ai-model-ollama"},
                {"HF_HUB_CACHE", "special.ai-model-hugging-face"}};
  // Each protected target is tried with each store's variable in turn, and the variable is unset
  // again before the next store.
  for (const fs::path& target : {home, home.parent_path(), home / "Documents", fs::path("/")}) {
    for (const auto& store : stores) {
      ::setenv(store.variable, target.c_str(), 1);
      const auto lines = preview_ai_model_storage({}, {}, {});
      const auto& l = line(lines, store.id);
      // A refused root shows as Limited and cannot be selected, so no source from it can reach a
      // clean.
      EXPECT_EQ(l.status, CleanupRuleStatus::Limited) << target << " " << store.id;
      EXPECT_FALSE(l.selectable) << target << " " << store.id;
      // A null selection asks for everything, and still nothing is released.
      const auto r = clean_ai_model_storage(store.id, nullptr, false, {});
      EXPECT_EQ(r.releasedBytes, 0U) << target;
      ::unsetenv(store.variable);
    }
  }
  // After every combination, the planted files remain in both places.
  for (const fs::path& at : {home, home / "Documents"}) {
    EXPECT_TRUE(fs::exists(at / "blobs/sha256-1")) << at;
    EXPECT_TRUE(fs::exists(at / "models--x/blob")) << at;
    EXPECT_TRUE(fs::exists(at / "thesis.txt")) << at;
  }
}

// The fingerprint is recomputed here from its published layout.
TEST_F(AiModelStores, FingerprintFollowsTheLayoutByteForByte) {
  using quillvane_platform::support::Blake3Hasher;
  const fs::path dir = home / "fp";
  write_file(dir / "weights.bin", "12345");
  // The modification time is 1'700'000'000 s plus 250'000'000 ns, which also drives the
  // millisecond check below.
  quillvane_test::set_mtime(dir / "weights.bin", 1'700'000'000, 250'000'000);
  // The link's target does not exist, so only the link itself can be measured.
  fs::create_directory_symlink("/nowhere/target", dir / "link");

  // The entry layout is hashed with BLAKE3 and written as hex. It is a fixed label, the name
  // bytes, the size as 64-bit little-endian, nanoseconds since the epoch as 16 little-endian
  // bytes, then the link target when present.
  const auto entry = [](std::string_view name, std::uint64_t size, std::int64_t s, std::uint32_t ns,
                        std::optional<std::string_view> target) {
    Blake3Hasher h;
    h.update(std::string_view("quillvane-ai-model-entry-v1")).update(name).update_u64_le(size);
    // The time is widened to 128 bits before multiplying: 1'700'000'000 s and 250'000'000 ns give
    // 1'700'000'000'250'000'000.
    const unsigned __int128 t = static_cast<unsigned __int128>(s) * 1'000'000'000U + ns;
    // The lowest byte goes first, and all 16 bytes are written even when the high ones are zero.
    for (int i = 0; i < 16; ++i)
      h.update_u8(static_cast<std::uint8_t>(t >> (8 * i)));
    if (target) h.update(*target);
    return quillvane_platform::support::digest_hex(h.finalize());
  };
  auto file = measure_ai_model_candidate(dir / "weights.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->fingerprint, entry("weights.bin", 5, 1'700'000'000, 250'000'000, std::nullopt));
  // Milliseconds are seconds times 1000 plus nanoseconds over a million: 1'700'000'000'000 + 250.
  EXPECT_EQ(file->modifiedAtMs, 1'700'000'000'250ULL);

  struct stat link_info {};
  // lstat reads the link itself, not its missing target, and gives the size and time its entry
  // hash needs.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link_info), 0);
  Blake3Hasher h;
  // The directory layout is a label, then for each child its name length as a 64-bit little-endian
  // number, its name, and its entry fingerprint as hex text.
  h.update(std::string_view("quillvane-ai-model-directory-v1"));
  const auto child = [&](std::string_view name, const std::string& fp) {
    h.update_u64_le(name.size()).update(name).update(fp);
  };
  // Children are fed with link before weights.bin; the expected digest depends on that order.
  child("link",
        entry("link", static_cast<std::uint64_t>(link_info.st_size), link_info.st_mtim.tv_sec,
              static_cast<std::uint32_t>(link_info.st_mtim.tv_nsec), "/nowhere/target"));
  child("weights.bin", file->fingerprint);
  auto folder = measure_ai_model_candidate(dir);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->fingerprint, quillvane_platform::support::digest_hex(h.finalize()));
  // The 5 bytes come from weights.bin alone, and the link is not counted as a file.
  EXPECT_EQ(folder->bytes, 5U); // the link adds nothing
  EXPECT_EQ(folder->fileCount, 1U);

  // A candidate root that is itself a link is refused with this code.
  EXPECT_EQ(measure_ai_model_candidate(dir / "link").error(), "candidateRootIsLink");
}

// A hub cache like the real one: blobs hold the bytes, snapshots link to them.
fs::path make_hub_model(const fs::path& hub, const std::string& name, std::uint64_t size) {
  // Each model holds one blob of the given size and an empty refs/main.
  fs::path model = hub / name;
  write_sized_file(model / "blobs/aaaa", size);
  write_file(model / "refs/main", "");
  fs::create_directories(model / "snapshots/rev");
  // The relative link climbs from snapshots/rev to blobs and stays inside the model folder, so
  // deleting the model removes both.
  fs::create_symlink("../../blobs/aaaa", model / "snapshots/rev/config.json");
  return model;
}

TEST_F(AiModelStores, PreviewMeasuresAndCleanDeletesExactlyWhatIsSelected) {
  const fs::path hub = home / ".cache/huggingface/hub";
  const auto small = make_hub_model(hub, "models--a--small", 10);
  const auto large = make_hub_model(hub, "models--b--large", 30);
  // models--empty holds only an empty folder, and the two-source expectation below shows it is not
  // offered.
  fs::create_directories(hub / "models--empty/sub");
  write_file(home / "canary/keep.txt", "keep");
  // This link inside the large model points at a canary outside the hub; a clean must remove the
  // link without following it.
  fs::create_directory_symlink(home / "canary", large / "outside");

  auto lines = preview_ai_model_storage([] { return false; }, {}, {});
  ASSERT_EQ(lines.size(), 13U);
  const auto& hf = line(lines, "special.ai-model-hugging-face");
  EXPECT_EQ(hf.status, CleanupRuleStatus::Found);
  // The sum of the files on disk, counted independently of the cleaner.
  EXPECT_EQ(hf.bytes, 40U + 0U);
  // Each model adds its blob and refs/main, 2 files apiece, for 4; links are not counted. The
  // bytes are 30 + 10.
  EXPECT_EQ(hf.fileCount, 4U);
  ASSERT_EQ(hf.sources.size(), 2U);
  // Sources come largest first: 30 bytes before 10.
  EXPECT_EQ(hf.sources[0].path, large.string());
  EXPECT_EQ(hf.sources[1].path, small.string());
  EXPECT_TRUE(hf.selectable);
  EXPECT_FALSE(hf.defaultSelected);
  // A provider whose store is absent reports NotApplicable.
  EXPECT_EQ(line(lines, "special.ai-model-keras").status, CleanupRuleStatus::NotApplicable);

  ResolvedSourceSelection only_large{CleanupSourceSelectionMode::Include, {large.string()}};
  // A dry run reports the selected model's 2 files and deletes nothing.
  auto dry = clean_ai_model_storage("special.ai-model-hugging-face", &only_large, true, {});
  EXPECT_EQ(dry.status, CleanupActionStatus::Previewed);
  EXPECT_EQ(dry.affectedItemCount, 2U);
  EXPECT_TRUE(fs::exists(large));

  auto done = clean_ai_model_storage("special.ai-model-hugging-face", &only_large, false, {});
  EXPECT_EQ(done.status, CleanupActionStatus::Completed);
  // The 30 released bytes are the large model's blob; refs/main is empty.
  EXPECT_EQ(done.releasedBytes, 30U);
  EXPECT_EQ(done.affectedItemCount, 2U);
  EXPECT_FALSE(fs::exists(large));
  EXPECT_TRUE(fs::exists(small));
  // The canary survives, so the link inside the deleted model was not followed.
  EXPECT_TRUE(fs::exists(home / "canary/keep.txt"));

  // The cache now offers only what is left; naming the deleted one is refused.
  auto again = clean_ai_model_storage("special.ai-model-hugging-face", &only_large, false, {});
  // The stored selection still names the deleted model, so preflight refuses the whole clean and
  // the small model is kept.
  EXPECT_EQ(again.status, CleanupActionStatus::Failed);
  EXPECT_EQ(again.reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(small));
}

TEST_F(AiModelStores, CandidateChangedAfterPreviewIsKept) {
  const fs::path hub = home / ".cache/huggingface/hub";
  const auto one = make_hub_model(hub, "models--a--one", 10);
  const auto two = make_hub_model(hub, "models--b--two", 20);
  preview_ai_model_storage({}, {}, {});
  // The second model's blob grows from 20 to 21 bytes after the preview, so it is kept. That gives
  // 1 failed item, 10 bytes from the first model and Partial.
  write_sized_file(two / "blobs/aaaa", 21);
  auto r = clean_ai_model_storage("special.ai-model-hugging-face", nullptr, false, {});
  EXPECT_EQ(r.status, CleanupActionStatus::Partial);
  EXPECT_EQ(r.reasonCode, CleanupReasonCode::ItemsSkipped);
  EXPECT_EQ(r.failedItemCount, 1U);
  EXPECT_EQ(r.releasedBytes, 10U);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(two));

  preview_ai_model_storage({}, {}, {});
  // Sizes and times stay the same, but the new name changes the directory fingerprint. With only
  // that candidate left, the result is Failed.
  fs::rename(two / "refs/main", two / "refs/other"); // same sizes and times, new name
  auto renamed = clean_ai_model_storage("special.ai-model-hugging-face", nullptr, false, {});
  EXPECT_EQ(renamed.status, CleanupActionStatus::Failed);
  EXPECT_TRUE(fs::exists(two));
}

TEST_F(AiModelStores, CleanWithoutPreviewOrWithAStaleSelectionDeletesNothing) {
  const fs::path hub = home / ".cache/huggingface/hub";
  const auto one = make_hub_model(hub, "models--a--one", 10);
  // SetUp cleared every stored preview, so this clean has nothing to work from and fails
  // preflight.
  auto none = clean_ai_model_storage("special.ai-model-hugging-face", nullptr, false, {});
  EXPECT_EQ(none.status, CleanupActionStatus::Failed);
  EXPECT_EQ(none.reasonCode, CleanupReasonCode::PreflightFailed);
  EXPECT_EQ(clean_ai_model_storage("special.unknown", nullptr, false, {}).reasonCode,
            CleanupReasonCode::CleanerUnavailable);

  preview_ai_model_storage({}, {}, {});
  // Excluding a path that was never a candidate is a stale selection and fails preflight.
  ResolvedSourceSelection stale{CleanupSourceSelectionMode::Exclude,
                                {(hub / "models--gone").string()}};
  EXPECT_EQ(clean_ai_model_storage("special.ai-model-hugging-face", &stale, false, {}).reasonCode,
            CleanupReasonCode::PreflightFailed);
  // Including an empty list is a valid selection of nothing: Completed, zero items, nothing
  // deleted.
  ResolvedSourceSelection nothing{CleanupSourceSelectionMode::Include, {}};
  auto empty = clean_ai_model_storage("special.ai-model-hugging-face", &nothing, false, {});
  EXPECT_EQ(empty.status, CleanupActionStatus::Completed);
  EXPECT_EQ(empty.affectedItemCount, 0U);
  EXPECT_TRUE(fs::exists(one));

  // Once the fallback summaries are built, a clean without a new preview fails preflight again and
  // the model is kept.
  ai_model_fallback_summaries();
  EXPECT_EQ(clean_ai_model_storage("special.ai-model-hugging-face", nullptr, false, {}).reasonCode,
            CleanupReasonCode::PreflightFailed);
  EXPECT_TRUE(fs::exists(one));
}

// A failure text may hold a path: the warning line carries its digest only.
TEST_F(AiModelStores, PreviewFailureLogsTheDigestNeverTheText) {
  const fs::path hub = home / ".cache/huggingface/hub";
  const auto model = make_hub_model(hub, "models--a--old", 3);
  // A time 10 s before the epoch makes measuring fail with the text checked below.
  quillvane_test::set_mtime(model / "blobs/aaaa", -10);
  quillvane_test::LogCapture logs;
  auto lines = preview_ai_model_storage({}, {}, {});
  EXPECT_EQ(line(lines, "special.ai-model-hugging-face").status, CleanupRuleStatus::Limited);
  auto events = logs.events("ai_model_preview_failed");
  ASSERT_EQ(events.size(), 1U);
  // The warning names the provider and the digest of the failure text.
  EXPECT_NE(events[0].text.find("provider_id=special.ai-model-hugging-face error_digest=" +
                                quillvane_platform::support::error_digest(
                                    "last-write time lies before the Unix epoch")),
            std::string::npos)
      << events[0].text;
  // The failure text itself never appears in the line.
  EXPECT_EQ(events[0].text.find("epoch"), std::string::npos);
  // The root field starts with "hub#".
  EXPECT_NE(events[0].text.find("root=hub#"), std::string::npos);

  // Even with a valid time again, the clean fails preflight without a fresh preview.
  quillvane_test::set_mtime(model / "blobs/aaaa", 100);
  EXPECT_TRUE(
      clean_ai_model_storage("special.ai-model-hugging-face", nullptr, false, {}).reasonCode ==
      CleanupReasonCode::PreflightFailed);
}

// A stand-in for the Ollama server: a real process whose executable is named so.
class RunningProgram {
public:
  // The program copies /bin/sleep to the given path so the process runs under that executable
  // name, then starts it sleeping 60 seconds.
  explicit RunningProgram(const fs::path& as) {
    fs::create_directories(as.parent_path());
    fs::copy_file("/bin/sleep", as);
    fs::permissions(as, fs::perms::owner_all);
    const char* argv[] = {as.c_str(), "60", nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, as.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    // The pause gives the child time to run its executable before the test captures processes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The child is killed and reaped, so no stray process or zombie outlives the test.
  ~RunningProgram() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = 0;
};

TEST_F(AiModelStores, RunningOllamaAsksForCloseAndBlocksTheClean) {
  const fs::path root = home / ".ollama/models";
  write_sized_file(root / "blobs/sha256-1", 7);
  write_file(root / "manifests/registry/library/m/latest", "{}");
  RunningProgram ollama(home / "bin/ollama");
  auto lines = preview_ai_model_storage({}, {}, {});
  const auto& ollama_line = line(lines, "special.ai-model-ollama");
  EXPECT_EQ(ollama_line.status, CleanupRuleStatus::RequiresClose);
  EXPECT_EQ(ollama_line.runningProcesses, (std::vector<std::string>{"Ollama", "ollama"}));
  EXPECT_TRUE(ollama_line.requiresAppClose);
  // The 9 bytes are the 7-byte blob plus the 2-byte manifest "{}".
  EXPECT_EQ(ollama_line.bytes, 9U);
  auto r = clean_ai_model_storage("special.ai-model-ollama", nullptr, false, {});
  EXPECT_EQ(r.status, CleanupActionStatus::Blocked);
  EXPECT_EQ(r.reasonCode, CleanupReasonCode::RunningProcesses);
  // The failed items are the store's two candidates: blobs and manifests.
  EXPECT_EQ(r.failedItemCount, 2U) << "its blobs and its manifests";
  EXPECT_TRUE(fs::exists(root / "blobs/sha256-1"));
}

TEST_F(AiModelStores, CancelledPreviewStillAnswersEveryLine) {
  make_hub_model(home / ".cache/huggingface/hub", "models--a--one", 10);
  quillvane_test::LogCapture logs;
  // A check that is always true still yields all 13 lines. The affected store is Limited, with the
  // cancellation logged.
  auto lines = preview_ai_model_storage([] { return true; }, {}, {});
  ASSERT_EQ(lines.size(), 13U);
  EXPECT_EQ(line(lines, "special.ai-model-hugging-face").status, CleanupRuleStatus::Limited);
  EXPECT_TRUE(logs.contains("reason=cancelled"));
}

} // namespace
} // namespace quillvane_core::cleanup::cleaners::ai_model_storage
