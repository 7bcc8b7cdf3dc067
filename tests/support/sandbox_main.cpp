#include "tests/support/sandbox.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace quillvane_test {
namespace {

namespace fs = std::filesystem;

fs::path g_root;

constexpr const char* kClearedVariables[] = {
    "USERPROFILE", "LOCALAPPDATA", "APPDATA",
    "SystemRoot",  "ProgramFiles", "PROGRAMDATA",
    "TEMP",        "SystemDrive",  "QUILLVANE_DISABLE_WINDOWS_FILE_LAYOUT",
};

void set(const char* name, const fs::path& value) {
  std::error_code ignored;
  fs::create_directories(value, ignored);
  ::setenv(name, value.c_str(), 1);
}

// One sandbox folder per process, emptied after every test: what a process
// configures once (the program's storage folders) stays valid for every test,
// while no test sees a file of the test before it.
void enter_sandbox() {
  if (g_root.empty()) {
    // The base is the machine's temporary folder, never the previous TMPDIR.
    std::string pattern = "/tmp/quillvane-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "cannot create the test sandbox\n");
      std::abort();
    }
    g_root = pattern;
  }
  const fs::path home = g_root / "home";
  set("HOME", home);
  set("WINEPREFIX", home / ".wine");
  set("XDG_DATA_HOME", home / ".local/share");
  set("XDG_CONFIG_HOME", home / ".config");
  set("XDG_CACHE_HOME", home / ".cache");
  set("XDG_RUNTIME_DIR", g_root / "runtime");
  ::chmod((g_root / "runtime").c_str(), 0700);
  set("TMPDIR", g_root / "tmp");
  // The trash folders of the machine's volumes stay out of reach.
  set("QUILLVANE_VOLUME_TRASH_ROOT", g_root);
  for (const char* name : kClearedVariables)
    ::unsetenv(name);
}

void empty_sandbox() {
  if (g_root.empty()) return;
  std::error_code ignored;
  ::chmod(g_root.c_str(), 0700);
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(
           g_root, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  for (const auto& entry : fs::directory_iterator(g_root, ignored))
    fs::remove_all(entry.path(), ignored);
}

void remove_sandbox() {
  empty_sandbox();
  std::error_code ignored;
  if (!g_root.empty()) fs::remove(g_root, ignored);
  g_root.clear();
}

class SandboxListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { enter_sandbox(); }
  void OnTestEnd(const ::testing::TestInfo&) override { empty_sandbox(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_sandbox(); }
};

} // namespace

const fs::path& sandbox_root() {
  return g_root;
}
fs::path sandbox_home() {
  return g_root / "home";
}

} // namespace quillvane_test

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new quillvane_test::SandboxListener);
  return RUN_ALL_TESTS();
}
