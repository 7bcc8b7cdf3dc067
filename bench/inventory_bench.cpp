// The inventory revision against a full capture, on a prefix with 500
// uninstall keys (added to the test prefix's registry when the build has one,
// so the hive has a real prefix's size) and a Steam library of 500 app
// manifests. The revision is what every catalog build pays; the capture is
// what it saves while the revision holds. Prints the median of each and the
// ratio.
#include "platform/linux/inventory/capture.hpp"
#include "platform/linux/inventory/revision.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillvane_platform::linux_host::inventory;

// Creates missing parent directories first, so callers can write nested files such as the Steam
// manifests directly.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Copies the hive from the build's test prefix when that file opens. Otherwise it returns only the
// registry header and a blank line. The added newline separates the copied text from the keys
// appended after it.
std::string base_hive(const fs::path& name) {
  const fs::path real = fs::path(QUILLVANE_BENCH_BUILD_DIR) / "tests" / "wine-prefix" / name;
  std::ifstream in(real, std::ios::binary);
  if (!in) return "WINE REGISTRY Version 2\n\n";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str() + "\n";
}

// Appends 500 uninstall keys App0 to App499, each with a display name, version 1.<n>, publisher,
// install location, icon, size and uninstall string. It also creates each install folder under
// drive_c, which the dosdevices c: link below points to.
void make_machine(const fs::path& prefix, const fs::path& home) {
  std::string machine = base_hive("system.reg");
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    machine +=
        R"([Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App)" + n + "] 1700000000\n" +
        "#time=1da2b3c4d5e6f70\n\"DisplayName\"=\"Application " + n +
        "\"\n\"DisplayVersion\"=\"1." + n +
        "\"\n\"Publisher\"=\"Vendor\"\n\"InstallLocation\"=\"C:\\\\Program Files\\\\App" + n +
        "\"\n\"DisplayIcon\"=\"C:\\\\Program Files\\\\App" + n + "\\\\app.exe,0\"\n" +
        "\"EstimatedSize\"=dword:00000400\n\"UninstallString\"=\"C:\\\\Program Files\\\\App" + n +
        "\\\\uninstall.exe\"\n\n";
    fs::create_directories(prefix / "drive_c" / "Program Files" / ("App" + n));
  }
  write(prefix / "system.reg", machine);
  write(prefix / "user.reg", base_hive("user.reg"));
  fs::create_directories(prefix / "dosdevices");
  // The relative target resolves from the dosdevices folder, so c: points at prefix/drive_c.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  const fs::path steamapps = home / ".local" / "share" / "Steam" / "steamapps";
  // Manifests use app ids 1000 to 1499, each naming its install folder, size and last update.
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(1000 + i);
    write(steamapps / ("appmanifest_" + n + ".acf"),
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + n + "\"\n\t\"name\"\t\t\"Game " + n +
              "\"\n\t\"installdir\"\t\t\"Game" + n +
              "\"\n\t\"SizeOnDisk\"\t\t\"123456789\"\n\t\"LastUpdated\"\t\t\"1700000000\"\n}\n");
  }
}

// Runs the work the given number of times, sorts the times and takes the middle element. With 15
// runs that is index 7, the true median; with an even count it is the upper of the two middle
// values.
template <class F> double median_ms(int runs, F work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

} // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "quillvane-inventory-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root(pattern);
  const fs::path home = root / "home";
  const fs::path prefix = root / "prefix";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("PATH", (root / "bin").c_str(), 1);
  // HOME, WINEPREFIX and PATH were set just above to folders inside the temporary root, so the
  // inventory code sees only the generated prefix and Steam library. root/bin is never created.
  make_machine(prefix, home);

  std::size_t applications = 0;
  // The application count is overwritten on each run, so the printed figure is the last capture's,
  // or 0 if that capture failed.
  const double capture = median_ms(15, [&] {
    auto inventory = capture_windows_inventory({});
    applications = inventory ? inventory->applications.size() : 0;
  });
  // The revision's result is discarded; only its time is measured.
  const double revision = median_ms(15, [] { (void)windows_inventory_revision({}); });
  std::printf("inventory: %zu applications (500 registry, 500 Steam)\n", applications);
  // A ratio above 1 means the revision costs less than a full capture by that factor.
  std::printf("revision %.3f ms, capture %.3f ms, capture/revision %.1fx\n", revision, capture,
              capture / revision);
  std::error_code error;
  fs::remove_all(root, error);
  return 0;
}
