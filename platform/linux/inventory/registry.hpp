#pragma once
// A read-only registry over the Wine prefix. The local machine hive is
// $WINEPREFIX/system.reg, the current user's hive $WINEPREFIX/user.reg, both in
// Wine's text format:
//
//   WINE REGISTRY Version 2
//   [Software\\Vendor\\App] 1700000000        key, last write in Unix seconds
//   #time=1da2b3c4d5e6f70                     last write as FILETIME (hex)
//   "Name"="text"                             REG_SZ
//   "Path"=str(2):"%ProgramFiles%\\x"         REG_EXPAND_SZ (str(7): REG_MULTI_SZ)
//   "Size"=dword:0000007b                     REG_DWORD
//   "Blob"=hex(5):01,00,00,00                 any type as bytes ("hex:" is REG_BINARY)
//   @="default value"
//
// Strings carry Wine's escapes (\\, \", \n, \xHHHH UTF-16 units, \ooo octal).
// The 32-bit view of the machine hive is Software\Wow6432Node; the user hive's
// Software is shared by both views, as on Windows. Symbolic link keys ("#link"
// with a SymbolicLinkValue, such as CurrentControlSet) are followed.
//
// Freshness: Wine's server keeps the live registry in memory and writes these
// files lazily (some seconds after a change, and when the last Wine process of
// the prefix ends). What this reader sees is the last saved state; a caller that
// has just run a Windows program waits for the server (`wineserver -w`) first.
//
// A missing hive file is an empty hive in which the uninstall keys exist (a
// machine without a prefix simply has no registered applications); a file that
// is not a Wine registry cannot be opened at all. A file that breaks off or
// holds a line that cannot be read is still served, but every listing of that
// hive reports itself incomplete.
//
// Parsed hives are cached by the file's identity (device, inode, size,
// modification and change time), so repeated opens of an unchanged prefix cost
// one stat per hive.
//
// Threading: any thread; the hive cache is guarded by a mutex of its own, keys
// are immutable values sharing their parsed hive.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform::linux_host::inventory {

enum class RegistryHive : std::uint8_t { LocalMachine = 0, CurrentUser = 1 };

// The access flag of a registry view; `none` reads the key as named.
enum class RegistryView : std::uint16_t { None = 0, View64 = 0x0100, View32 = 0x0200 };

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegLink = 6;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct FileTime {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct RegistryKeyInfo {
  FileTime last_write;
  std::uint32_t subkey_count = 0;
  std::uint32_t value_count = 0;
};

// A value as stored: text values (str, str(N)) keep their decoded UTF-8 text
// with NUL separators; every other value keeps its bytes.
struct RegistryValue {
  std::string name;
  std::uint32_t type = kRegNone;
  std::string data;
  bool is_text = false;
};

// `code` is an errno value: ENOENT for a key that does not exist, EACCES for
// an injected or real refusal, EIO for a hive that is not a Wine registry.
struct RegistryError {
  int code = 0;
  // The system's message and " (os error N)".
  std::string text() const;
};

struct RegistryHiveData;

struct SubkeyListing {
  std::vector<std::string> names; // in file order
  bool complete = true;           // false: some name could not be enumerated
};

class RegistryKey {
public:
  std::expected<RegistryKeyInfo, RegistryError> info() const;
  SubkeyListing subkeys() const;
  std::expected<RegistryKey, RegistryError> open_subkey(std::string_view name) const;
  // The value of that name (case-insensitive, "" for the default), or null.
  const RegistryValue* value(std::string_view name) const;

  RegistryKey(std::shared_ptr<const RegistryHiveData> hive, std::uint32_t node, std::string path);

private:
  std::shared_ptr<const RegistryHiveData> hive_;
  std::uint32_t node_ = 0;
  std::string path_; // "<hive>:<lower-case path>", for injected faults
};

std::expected<RegistryKey, RegistryError>
open_registry_key(RegistryHive hive, std::string_view subkey, RegistryView view);

// A string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ; stored as text or as
// UTF-16 bytes): trailing NULs removed, multi-string separators turned into
// line feeds, nothing expanded. None for an absent value or another type.
std::optional<std::string> read_optional_registry_string(const RegistryKey& key,
                                                         std::string_view name);
// A four-byte REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN; none otherwise.
std::optional<std::uint32_t> read_registry_dword(const RegistryKey& key, std::string_view name);

// ---------------------------------------------------------------- parsing

struct ParsedHive {
  std::shared_ptr<const RegistryHiveData> data;
  bool damaged = false; // a line could not be read or the file broke off
};
// Parses hive text; none when it does not start with the Wine header.
std::optional<ParsedHive> parse_registry_text(std::string_view text);
// Unescapes one quoted Wine string body (without its quotes) into UTF-8.
std::optional<std::string> unescape_registry_string(std::string_view body);

// ---------------------------------------------------------------- faults

// Injected refusals, for tests of the callers' failure paths. A path is
// "machine:" or "user:" followed by the key path in ASCII lower case, with
// back slashes (as resolved, e.g. "machine:software\\wow6432node\\...").
struct RegistryFaults {
  std::vector<std::string> refuse_open;   // opening the key fails (EACCES)
  std::vector<std::string> refuse_info;   // its metadata query fails (EIO)
  std::vector<std::string> break_listing; // its subkey listing is incomplete
};
void set_registry_faults(RegistryFaults faults);
void clear_registry_faults();

} // namespace quillvane_platform::linux_host::inventory
