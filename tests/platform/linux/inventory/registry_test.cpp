// The registry text reader over Wine's hive format, and the registry API over
// hives in the sandbox's prefix.
#include "platform/linux/inventory/registry.hpp"
#include "tests/support/temp_tree.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using namespace quillvane_platform::linux_host::inventory;
namespace fs = std::filesystem;

// The reader requires this preamble; REGEDIT4 text fails to parse (see DamagedAndForeignText). Key
// paths in hive text double their backslashes.
const std::string kHeader =
    "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n";

// Wraps the parsed data as the root key at index 0, labelled "machine:", the same label prefix
// that the fault lists use.
RegistryKey root_of(const ParsedHive& hive) {
  return RegistryKey(hive.data, 0, "machine:");
}

// Gives the raw data of a value, or "<absent>" when there is no such value.
std::string text_of(const RegistryKey& key, std::string_view name) {
  const auto* value = key.value(name);
  return value == nullptr ? std::string("<absent>") : value->data;
}

TEST(RegistryText, ReadsEveryValueTypeAndEscape) {
  const std::string text = kHeader + "[Software\\\\Vendor\\\\App] 1700000000\n"
                                     "#time=1da2b3c4d5e6f70\n"
                                     "@=\"default\"\n"
                                     "\"Plain\"=\"a \\\"quoted\\\" \\\\ back\"\n"
                                     "\"Expand\"=str(2):\"%ProgramFiles%\\\\x\"\n"
                                     "\"Multi\"=str(7):\"one\\0two\\0\"\n"
                                     "\"Number\"=dword:0000007b\n"
                                     "\"Binary\"=hex:01,02,ff\n"
                                     "\"Big\"=hex(5):00,00,01,00\n"
                                     "\"Wide\"=hex(2):41,00,42,00,00,00\n"
                                     "\"Long\"=hex(3):01,02,\\\n  03,04\n"
                                     "\"Caf\\xe9 \\x65e5\\x672c\"=\"\\x3042\\t\\n\"\n"
                                     "\"Octal\"=\"\\101\\60x\"\n";
  auto hive = parse_registry_text(text);
  ASSERT_TRUE(hive);
  EXPECT_FALSE(hive->damaged);
  // Each path segment is matched ignoring case, and the lookup path uses single backslashes.
  auto key = root_of(*hive).open_subkey("software\\VENDOR\\app");
  ASSERT_TRUE(key);
  auto info = key->info();
  ASSERT_TRUE(info);
  // last_write comes from the #time line's hex number, split into high and low 32-bit halves.
  EXPECT_EQ((static_cast<std::uint64_t>(info->last_write.high) << 32) | info->last_write.low,
            0x1da2b3c4d5e6f70ULL);
  // 11 = the default "@" value plus ten named values; the #time line is not a value.
  EXPECT_EQ(info->value_count, 11u);
  EXPECT_EQ(info->subkey_count, 0u);

  // The empty name reads the default "@" value.
  EXPECT_EQ(read_optional_registry_string(*key, ""), "default");
  EXPECT_EQ(read_optional_registry_string(*key, "plain"), "a \"quoted\" \\ back");
  EXPECT_EQ(read_optional_registry_string(*key, "Expand"), "%ProgramFiles%\\x"); // never expanded
  // str(7) is a multi-string: "one\0two\0" is joined with newlines, and the trailing empty part is
  // dropped.
  EXPECT_EQ(read_optional_registry_string(*key, "Multi"), "one\ntwo");
  // hex(2) bytes 41,00,42,00,00,00 are decoded as little-endian UTF-16 up to the terminating zero,
  // giving "AB".
  EXPECT_EQ(read_optional_registry_string(*key, "Wide"), "AB");
  EXPECT_EQ(read_optional_registry_string(*key, "Number"), std::nullopt);
  // dword:0000007b is 0x7b = 123. hex(5) bytes 00,00,01,00 read big-endian give 0x100 = 256.
  EXPECT_EQ(read_registry_dword(*key, "Number"), 123u);
  EXPECT_EQ(read_registry_dword(*key, "Big"), 256u);
  // A three-byte binary value and a string are both refused as dwords.
  EXPECT_EQ(read_registry_dword(*key, "Binary"), std::nullopt); // three bytes
  EXPECT_EQ(read_registry_dword(*key, "Plain"), std::nullopt);
  EXPECT_EQ(text_of(*key, "Binary"), std::string("\x01\x02\xff", 3));
  // A value line ending in a backslash continues on the next, indented line, so 01,02 and 03,04
  // make four bytes.
  EXPECT_EQ(text_of(*key, "Long"), std::string("\x01\x02\x03\x04", 4));
  // \x escapes in names and values are UTF-16 code units, turned into UTF-8.
  EXPECT_EQ(read_optional_registry_string(*key, "Caf\u00e9 \u65e5\u672c"), "\u3042\t\n");
  // \101 and \60 are octal escapes, 65 and 48, that is "A" and "0", followed by a literal x.
  EXPECT_EQ(read_optional_registry_string(*key, "Octal"), "A0x");
}

// A key may appear before its parents. The reader creates the missing keys, so System ends up with
// ControlSet001 and CurrentControlSet.
TEST(RegistryText, KeysWithoutTheirParentsAndLinks) {
  const std::string text =
      kHeader +
      "[System\\\\ControlSet001\\\\Control\\\\Session Manager\\\\Environment] 1700000000\n"
      "\"ChocolateyInstall\"=\"C:\\\\ProgramData\\\\chocolatey\"\n\n"
      "[System\\\\CurrentControlSet] 1700000000\n"
      "#link\n"
      "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,65,00,67,00,69,00,73,00,74,00,72,00,79,00,5c,00,4d,"
      "00,\\\n"
      "  61,00,63,00,68,00,69,00,6e,00,65,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,\\\n"
      "  5c,00,43,00,6f,00,6e,00,74,00,72,00,6f,00,6c,00,53,00,65,00,74,00,30,00,30,00,\\\n"
      "  31,00\n";
  auto hive = parse_registry_text(text);
  ASSERT_TRUE(hive);
  auto system = root_of(*hive).open_subkey("System");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->info()->subkey_count, 2u); // the intermediate key was made
  // CurrentControlSet is a #link key, so this path reaches the values stored under the key its
  // SymbolicLinkValue names.
  auto environment =
      root_of(*hive).open_subkey(R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)");
  ASSERT_TRUE(environment);
  EXPECT_EQ(read_optional_registry_string(*environment, "ChocolateyInstall"),
            "C:\\ProgramData\\chocolatey");
  // A missing subkey does not open; opening does not create it.
  EXPECT_FALSE(root_of(*hive).open_subkey("System\\Missing"));
}

// Only text without the Wine header fails to parse. Damaged hive text still parses, with damaged
// set and the root's subkey listing marked incomplete.
TEST(RegistryText, DamagedAndForeignText) {
  struct Case {
    std::string text;
    bool parses;
    bool damaged;
  };
  const Case cases[] = {
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software]\n", false, false},
      {kHeader + "[Software\\\\A] 1\n\"Name\"=\"complete\"\n", true, false},
      {kHeader + "[Software\\\\A] 1\n\"Name\"=\"broken off", true, true}, // unterminated string
      {kHeader + "[Software\\\\A] 1\n\"Blob\"=hex:01,02,\\\n", true,
       true},                                                           // continuation never ends
      {kHeader + "[Software\\\\A] 1\n\"Name\"=dword:zz\n", true, true}, // unreadable value
      {kHeader + "[Software\\\\A 1\n", true, true},                     // unclosed key
      {kHeader + "[Software\\\\A] 1\n\"Name\"=\"x\"", true, true},      // the last line has no end
  };
  for (const auto& c : cases) {
    auto hive = parse_registry_text(c.text);
    ASSERT_EQ(hive.has_value(), c.parses) << c.text;
    if (!hive) continue;
    EXPECT_EQ(hive->damaged, c.damaged) << c.text;
    EXPECT_EQ(root_of(*hive).subkeys().complete, !c.damaged) << c.text;
  }
}

// \x takes at most four hex digits, so "\x0042" is one unit. Surrogate pairs are joined, a lone
// surrogate becomes U+FFFD, and raw UTF-8 passes through unchanged.
TEST(RegistryText, UnescapesKeyNamesOfOtherTools) {
  EXPECT_EQ(unescape_registry_string("a\\\\b"), "a\\b");
  EXPECT_EQ(unescape_registry_string("\\x41\\x0042"), "AB"); // at most four hex digits each
  EXPECT_EQ(unescape_registry_string("\\xd83d\\xde00"), "\U0001F600"); // a surrogate pair
  EXPECT_EQ(unescape_registry_string("\\xd83d"), "\uFFFD");            // an unpaired one
  EXPECT_EQ(unescape_registry_string("caf\xc3\xa9"), "caf\u00e9");     // UTF-8 kept
}

// The hive files live in the prefix named by WINEPREFIX. TearDown clears injected faults so a
// failing test does not pass them on to later tests.
class RegistryFiles : public ::testing::Test {
protected:
  fs::path prefix = std::getenv("WINEPREFIX");
  void TearDown() override { clear_registry_faults(); }
};

// Without system.reg or user.reg, the Uninstall key still opens empty in both hives and both
// views, but other keys do not open.
TEST_F(RegistryFiles, MissingHivesHoldEmptyUninstallKeys) {
  for (const auto hive : {RegistryHive::LocalMachine, RegistryHive::CurrentUser}) {
    for (const auto view : {RegistryView::View64, RegistryView::View32}) {
      auto key =
          open_registry_key(hive, R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)", view);
      ASSERT_TRUE(key);
      EXPECT_TRUE(key->subkeys().names.empty());
    }
  }
  EXPECT_FALSE(
      open_registry_key(RegistryHive::LocalMachine, "Software\\Valve", RegistryView::None));
}

TEST_F(RegistryFiles, ViewsHivesFaultsAndFreshness) {
  quillvane_test::write_file(prefix / "system.reg",
                             kHeader + "[Software\\\\Wow6432Node\\\\Vendor] 1\n\"Bits\"=\"32\"\n\n"
                                       "[Software\\\\Vendor] 1\n\"Bits\"=\"64\"\n");
  quillvane_test::write_file(prefix / "user.reg",
                             kHeader + "[Software\\\\Vendor] 1\n\"Bits\"=\"user\"\n");
  // Gives "Bits", "?" when the key lacks it, or "none" when the key does not open.
  auto bits = [](RegistryHive hive, RegistryView view) {
    auto key = open_registry_key(hive, "Software\\Vendor", view);
    return key ? read_optional_registry_string(*key, "Bits").value_or("?") : std::string("none");
  };
  EXPECT_EQ(bits(RegistryHive::LocalMachine, RegistryView::View64), "64");
  // The 32-bit view of the machine hive reads from Software\Wow6432Node.
  EXPECT_EQ(bits(RegistryHive::LocalMachine, RegistryView::View32), "32");
  EXPECT_EQ(bits(RegistryHive::CurrentUser, RegistryView::View32),
            "user"); // the user's Software is shared

  // The three fault lists hold lower-case key labels with their hive prefix. Keys in the first
  // fail to open, keys in the second fail info(), and keys in the third list subkeys incompletely.
  // A fault on the redirected key touches only the 32-bit view.
  set_registry_faults({{"machine:software\\wow6432node\\vendor"}, {}, {}});
  EXPECT_EQ(bits(RegistryHive::LocalMachine, RegistryView::View32), "none");
  EXPECT_EQ(bits(RegistryHive::LocalMachine, RegistryView::View64), "64");
  set_registry_faults({{}, {"machine:software\\vendor"}, {"user:software"}});
  EXPECT_FALSE(
      open_registry_key(RegistryHive::LocalMachine, "Software\\Vendor", RegistryView::View64)
          ->info());
  EXPECT_FALSE(open_registry_key(RegistryHive::CurrentUser, "Software", RegistryView::View64)
                   ->subkeys()
                   .complete);
  clear_registry_faults();

  // A rewritten file is read again.
  quillvane_test::write_file(prefix / "system.reg",
                             kHeader + "[Software\\\\Vendor] 1\n\"Bits\"=\"changed\"\n");
  EXPECT_EQ(bits(RegistryHive::LocalMachine, RegistryView::View64), "changed");
  // A file that is not a Wine registry opens nothing.
  quillvane_test::write_file(prefix / "system.reg", "garbage\n");
  // A file without the header opens nothing, not even keys that would otherwise be made up.
  EXPECT_FALSE(open_registry_key(RegistryHive::LocalMachine, "Software", RegistryView::View64));
}

} // namespace
