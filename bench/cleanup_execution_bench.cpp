// Deep Cleanup execution against `rm -rf` on the same tree: a Wine prefix's
// cache folders (an npm cache with its two-level hexadecimal fan-out, a
// browser's flat disk cache and its code cache) of QUILLVANE_BENCH_FILES small
// files (default 100,000), removed by the cleanup execution the front end
// starts (`run_cleanup_execution` with the two rules, history record
// included), and the same tree made again elsewhere and removed by `rm -rf`.
// The two run interleaved, the order swapped every round, QUILLVANE_BENCH_ROUNDS
// rounds (default 3); it prints each round, the medians, the ratio and the
// execution's stages (validating, cleaning, finalizing) as its progress events
// report them. Every round checks that the execution removed every file and
// released exactly the bytes that were written.
//
// QUILLVANE_BENCH_CASE=trash times the Trash emptying instead (the execution
// of `special.windows-recycle-bin`) on a freedesktop Trash of as many items (a
// twentieth of them folders of four files, the rest files, each with its
// record in info/), against `rm -rf` of the same tree; =all runs both cases.
// The volumes' trash folders are confined to the bench's own folder.
//
// For a run under strace or perf: QUILLVANE_BENCH_ONLY=make makes both trees
// and ends; then QUILLVANE_BENCH_ONLY=execution (or =rm) removes the one made
// before, the one way, and ends.
//
// Run on demand through bench/cleanup_compare; never in the test pass.
#include "core/cleanup/service.hpp"
#include "core/shared/storage_paths.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace cleanup = quillvane_core::cleanup;
using Clock = std::chrono::steady_clock;

namespace {

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

fs::path bench_base() {
  return fs::temp_directory_path() / "quillvane-cleanup-execution-bench";
}

// The prefix's local application data folder under `home`.
fs::path local_app_data(const fs::path& home) {
  return home / ".wine/drive_c/users/bench/AppData/Local";
}

void use_home(const fs::path& home) {
  fs::create_directories(local_app_data(home) / "Temp");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("WINEPREFIX", (home / ".wine").c_str(), 1);
  ::setenv("USER", "bench", 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  // No volume's trash outside the bench is ever looked at.
  ::setenv("QUILLVANE_VOLUME_TRASH_ROOT", bench_base().c_str(), 1);
  for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "PROGRAMDATA",
                           "ProgramFiles", "SystemRoot"}) {
    ::unsetenv(name);
  }
}

std::string hex(std::mt19937_64& random, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < digits; ++i)
    text.push_back(kDigits[random() % 16]);
  return text;
}

struct Tree {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

void write_file(const fs::path& path, std::size_t size, const std::string& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// The same tree for the same count, below `local`: half npm content, a fifth
// npm index, a fifth one flat cache folder, a tenth a code cache.
Tree make_tree(const fs::path& local, int files) {
  std::mt19937_64 random(37);
  const std::string data(16384, 'q');
  const fs::path npm = local / "npm-cache/_cacache";
  const fs::path profile = local / "Google/Chrome/User Data/Default";
  Tree tree;
  for (int i = 0; i < files; ++i) {
    fs::path folder;
    std::string name;
    const int kind = i % 10;
    if (kind < 5) {
      folder = npm / "content-v2/sha512" / hex(random, 2) / hex(random, 1);
      name = hex(random, 124);
    } else if (kind < 7) {
      folder = npm / "index-v5" / hex(random, 2) / hex(random, 1);
      name = hex(random, 60);
    } else if (kind < 9) {
      folder = profile / "Cache/Cache_Data";
      name = "f_" + std::to_string(100000 + i);
    } else {
      folder = profile / "Code Cache/js";
      name = hex(random, 16) + "_0";
    }
    fs::create_directories(folder);
    // Mostly a few hundred bytes, now and then some kilobytes.
    const std::size_t size = random() % 8 == 0 ? random() % data.size() : 64 + random() % 1024;
    write_file(folder / name, size, data);
    tree.files += 1;
    tree.bytes += size;
  }
  ::sync();
  return tree;
}

Tree sum_tree(const fs::path& local) {
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(local, error); !error && it != decltype(it)();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    tree.files += 1;
    tree.bytes += it->file_size();
  }
  return tree;
}

// What the Trash below `trash` holds: its items and the bytes of their files.
Tree sum_trash(const fs::path& trash) {
  Tree tree = sum_tree(trash / "files");
  tree.files = 0;
  for (const auto& entry : fs::directory_iterator(trash / "files")) {
    (void)entry;
    tree.files += 1;
  }
  return tree;
}

std::uint64_t files_left(const fs::path& local) {
  std::uint64_t left = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(local, error); !error && it != decltype(it)();
       it.increment(error)) {
    if (it->is_regular_file()) left += 1;
  }
  return left;
}

struct Stages {
  double validating = 0, cleaning = 0, finalizing = 0;
};

struct ExecutionRun {
  double seconds = 0;
  Stages stages;
  bool exact = false;
};

// The freedesktop Trash of the bench's home.
fs::path trash_of(const fs::path& home) {
  return home / ".local/share/Trash";
}

void write_record(const fs::path& trash, const std::string& name) {
  const std::string record =
      "[Trash Info]\nPath=/home/bench/" + name + "\nDeletionDate=2026-01-02T03:04:05\n";
  write_file(trash / "info" / (name + ".trashinfo"), record.size(), record);
}

// A Trash of `items` items below `trash`, the same for the same count: mostly
// small files, every twentieth a folder of four. The records are not counted.
Tree make_trash(const fs::path& trash, int items) {
  std::mt19937_64 random(34);
  const std::string data(16384, 't');
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  Tree tree;
  for (int i = 0; i < items; ++i) {
    const std::string name = "item-" + std::to_string(i) + (i % 20 == 0 ? "" : ".txt");
    const fs::path item = trash / "files" / name;
    const int files = i % 20 == 0 ? 4 : 1;
    if (i % 20 == 0) fs::create_directory(item);
    for (int f = 0; f < files; ++f) {
      const std::size_t size = random() % 8 == 0 ? random() % data.size() : 64 + random() % 1024;
      write_file(i % 20 == 0 ? item / ("part-" + std::to_string(f)) : item, size, data);
      tree.bytes += size;
    }
    tree.files += 1;
    write_record(trash, name);
  }
  ::sync();
  return tree;
}

std::string request_label(const std::vector<std::string>& rules) {
  return rules.front();
}

ExecutionRun run_request(const fs::path& home, const Tree& tree,
                         const std::vector<std::string>& rules, const fs::path& left_in);

ExecutionRun run_execution(const fs::path& home, const Tree& tree) {
  return run_request(home, tree, {"dev.npm-cache", "browser.chrome-cache"}, local_app_data(home));
}

ExecutionRun run_trash_emptying(const fs::path& home, const Tree& tree) {
  return run_request(home, tree, {"special.windows-recycle-bin"}, trash_of(home));
}

ExecutionRun run_request(const fs::path& home, const Tree& tree,
                         const std::vector<std::string>& rules, const fs::path& left_in) {
  use_home(home);
  cleanup::CleanupRequest request;
  request.ruleIds = rules;
  ExecutionRun run;
  auto stage = cleanup::CleanupExecutionStage::Validating;
  auto stage_started = Clock::now();
  const auto note = [&](cleanup::CleanupExecutionStage next) {
    double& slot = stage == cleanup::CleanupExecutionStage::Validating ? run.stages.validating
                   : stage == cleanup::CleanupExecutionStage::Cleaning ? run.stages.cleaning
                                                                       : run.stages.finalizing;
    slot += seconds_since(stage_started);
    stage = next;
    stage_started = Clock::now();
  };
  const auto started = Clock::now();
  auto done = cleanup::run_cleanup_execution(
      request, "bench", [&](const cleanup::CleanupExecutionProgress& progress) {
        if (progress.stage != stage) note(progress.stage);
      });
  run.seconds = seconds_since(started);
  note(stage);
  if (!done) {
    std::fprintf(stderr, "execution failed: %s\n", done.error().diagnostic.c_str());
    std::exit(1);
  }
  const std::uint64_t left = files_left(left_in);
  run.exact = left == 0 && done->releasedBytes == tree.bytes &&
              done->affectedItemCount == tree.files && done->failedItemCount == 0;
  if (!run.exact) {
    std::fprintf(stderr, "%s left %llu files; released %llu of %llu bytes, %llu failed\n",
                 request_label(rules).c_str(), static_cast<unsigned long long>(left),
                 static_cast<unsigned long long>(done->releasedBytes),
                 static_cast<unsigned long long>(tree.bytes),
                 static_cast<unsigned long long>(done->failedItemCount));
  }
  return run;
}

double run_rm(const fs::path& copy) {
  const std::string command = "rm -rf '" + copy.native() + "'";
  const auto started = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "rm -rf failed\n");
    std::exit(1);
  }
  return seconds_since(started);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void configure_storage() {
  const fs::path app = bench_base() / "app";
  (void)quillvane_core::shared::configure_storage_paths(
      *quillvane_core::shared::storage_paths_from_roots(app, app));
}

// One case: what it removes, how its tree is made, and how it runs.
struct Case {
  const char* name;
  const char* description;
  fs::path (*tree_in)(const fs::path& home);
  Tree (*make)(const fs::path& where, int count);
  Tree (*sum)(const fs::path& tree_in);
  ExecutionRun (*run)(const fs::path& home, const Tree& tree);
};

const Case kRules{"execution",    "files in a Wine prefix's npm and browser caches",
                  local_app_data, make_tree,
                  sum_tree,       run_execution};
const Case kTrash{"trash emptying", "items in the Trash, each with its record",
                  trash_of,         make_trash,
                  sum_trash,        run_trash_emptying};

// Interleaved rounds of one case against `rm -rf` of the same tree made again
// elsewhere; true when every round removed everything with the bytes exact.
bool compare(const Case& c, const fs::path& home, const fs::path& copy, int count, int rounds) {
  std::vector<double> ours, theirs, validating, cleaning, finalizing;
  bool exact = true;
  std::printf("%s: %d %s\n", c.name, count, c.description);
  for (int round = 0; round < rounds; ++round) {
    const Tree tree = c.make(c.tree_in(home), count);
    (void)c.make(copy, count);
    double rm_seconds = 0;
    ExecutionRun run;
    if (round % 2 == 0) {
      run = c.run(home, tree);
      rm_seconds = run_rm(copy);
    } else {
      rm_seconds = run_rm(copy);
      run = c.run(home, tree);
    }
    exact = exact && run.exact;
    ours.push_back(run.seconds);
    theirs.push_back(rm_seconds);
    validating.push_back(run.stages.validating);
    cleaning.push_back(run.stages.cleaning);
    finalizing.push_back(run.stages.finalizing);
    std::printf("round %d: %s %8.3f s   rm -rf %8.3f s   ratio %5.2f\n", round + 1, c.name,
                run.seconds, rm_seconds, run.seconds / rm_seconds);
    std::fflush(stdout);
  }
  std::printf("median %s %8.3f s (validating %.3f, cleaning %.3f, finalizing %.3f)\n", c.name,
              median(ours), median(validating), median(cleaning), median(finalizing));
  std::printf("median rm -rf    %8.3f s\n", median(theirs));
  std::printf("ratio %s / rm -rf: %.2f (median of the rounds' ratios)\n", c.name, [&] {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i)
      ratios.push_back(ours[i] / theirs[i]);
    return median(ratios);
  }());
  std::printf("everything removed, bytes exact: %s\n", exact ? "yes" : "NO");
  return exact;
}

} // namespace

int main() {
  const int files = env_int("QUILLVANE_BENCH_FILES", 100000);
  const int rounds = env_int("QUILLVANE_BENCH_ROUNDS", 3);
  const std::string only =
      std::getenv("QUILLVANE_BENCH_ONLY") ? std::getenv("QUILLVANE_BENCH_ONLY") : "";
  const std::string which =
      std::getenv("QUILLVANE_BENCH_CASE") ? std::getenv("QUILLVANE_BENCH_CASE") : "rules";
  std::vector<const Case*> cases;
  if (which == "rules" || which == "all") cases.push_back(&kRules);
  if (which == "trash" || which == "all") cases.push_back(&kTrash);
  if (cases.empty()) {
    std::fprintf(stderr, "QUILLVANE_BENCH_CASE is rules, trash or all\n");
    return 2;
  }
  std::error_code ignored;
  if (only.empty() || only == "make") fs::remove_all(bench_base(), ignored);
  configure_storage();
  const fs::path home = bench_base() / "home";
  const fs::path copy = bench_base() / "rm-copy";
  const Case& first = *cases.front();
  if (only == "make") {
    first.make(first.tree_in(home), files);
    first.make(copy, files);
    return 0;
  }
  if (only == "rm") {
    std::printf("rm -rf %.3f s\n", run_rm(copy));
    return 0;
  }
  if (only == "execution") {
    const auto run = first.run(home, first.sum(first.tree_in(home)));
    std::printf("%s %.3f s%s\n", first.name, run.seconds, run.exact ? "" : " (not exact)");
    return run.exact ? 0 : 1;
  }
  bool exact = true;
  for (const Case* c : cases)
    exact = compare(*c, home, copy, files, rounds) && exact;
  fs::remove_all(bench_base(), ignored);
  return exact ? 0 : 1;
}
