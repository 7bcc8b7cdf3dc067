/*
 * Loads and saves the project root index under one process-wide mutex, with failures returned as
 * text. Each public call runs its body through locked, which holds the lock and turns any escaping
 * exception into a permanently broken lock. A load resolves the file in the data folder and reads
 * a regular file up to the byte limit. It then parses strict JSON into a two-field document,
 * accepted as an object or as a two-element array, and keeps at most the root limit. A save sorts,
 * deduplicates, caps and serializes the roots, checks the size, then writes atomically through a
 * fixed temporary name.
 */
#include "core/cleanup/cleaners/project_artifacts/root_index.hpp"

#include "core/filesystem/path_validation.hpp"
#include "core/history/models.hpp"
#include "core/history/strict_json.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/error.hpp"
#include "platform/support/atomic_file.hpp"
#include "platform/support/json_writer.hpp"
#include "platform/support/path_text.hpp"
#include "platform/support/reader_errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>

namespace quillvane_core::cleanup::cleaners::project_artifacts {
namespace {

namespace fs = std::filesystem;
using history::JsonValue;
using quillvane_platform::io_error_text;

constexpr const char* kFileName = "project-roots.json";
constexpr const char* kTempName = "project-roots.json.tmp";
constexpr const char* kUnavailable = "project root index is temporarily unavailable";
constexpr const char* kTooLarge = "project root index exceeds the supported size";

// broken is set once any body or hook throws and stays set until the test reset. fault is a test
// hook run inside the lock before each body.
struct IndexLock {
  std::mutex mutex;
  bool broken = false;
  std::function<void()> fault;
};

IndexLock& index_lock() {
  static IndexLock lock;
  return lock;
}

// Runs one operation under the index lock. An exception escaping the operation
// breaks the lock for the rest of the process.
template <class T, class Body> std::expected<T, std::string> locked(Body body) {
  IndexLock& lock = index_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.broken) return std::unexpected(kUnavailable);
  try {
    // The hook runs inside the try, so a throwing hook breaks the lock exactly as a failing body
    // does.
    if (lock.fault) lock.fault();
    return body();
  } catch (...) {
    lock.broken = true;
    return std::unexpected(kUnavailable);
  }
}

// Appends the system's text for the error number to the prefix.
std::string with_system_text(std::string_view prefix, int error) {
  return std::string(prefix) + io_error_text(error);
}

// The position of the end of the document, as line and column from 1.
std::string at_document_end(std::string_view text) {
  // Trailing JSON whitespace is trimmed first, so the position names the last significant
  // character rather than the place after a final newline.
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                     text[end - 1] == '\n')) {
    --end;
  }
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, std::max<std::size_t>(column, 1));
}

namespace reader_errors = quillvane_platform::support::reader_errors;

// The document name is the expected type in error messages; the key list is offered when an
// unknown field is met.
constexpr std::string_view kIndexDocument = "struct ProjectRootIndexDocument";
constexpr std::array<std::string_view, 2> kIndexKeys = {"schema_version", "roots"};

struct IndexDocument {
  std::uint32_t schema_version = 0;
  std::vector<std::string> roots;
};

std::expected<std::uint32_t, std::string> read_schema_version(const JsonValue& value) {
  // Only an unsigned number up to the u32 maximum is accepted; a negative, fractional or larger
  // value gets the same invalid-type message.
  if (value.kind != JsonValue::Kind::Unsigned || value.number > 4294967295ULL) {
    return std::unexpected(
        reader_errors::invalid_type_message(history::json_kind_word(value.kind), "u32"));
  }
  return static_cast<std::uint32_t>(value.number);
}

// The first non-string element rejects the whole list; order and repeats are kept as stored.
std::expected<std::vector<std::string>, std::string> read_roots(const JsonValue& value) {
  if (value.kind != JsonValue::Kind::Array) {
    return std::unexpected(
        reader_errors::invalid_type_message(history::json_kind_word(value.kind), "a sequence"));
  }
  std::vector<std::string> roots;
  roots.reserve(value.elements.size());
  for (const JsonValue& element : value.elements) {
    if (element.kind != JsonValue::Kind::String) {
      return std::unexpected(
          reader_errors::invalid_type_message(history::json_kind_word(element.kind), "a string"));
    }
    roots.push_back(element.text);
  }
  return roots;
}

std::expected<IndexDocument, std::string> read_document_value(const JsonValue& value) {
  IndexDocument document;
  // A two-element array [version, roots] is accepted as well as the object form; any other length
  // is rejected with the expected count.
  if (value.kind == JsonValue::Kind::Array) {
    if (value.elements.size() != 2) {
      return std::unexpected(reader_errors::invalid_length_message(
          value.elements.size(), reader_errors::with_elements(kIndexDocument, 2)));
    }
    auto version = read_schema_version(value.elements[0]);
    if (!version) return std::unexpected(version.error());
    auto roots = read_roots(value.elements[1]);
    if (!roots) return std::unexpected(roots.error());
    return IndexDocument{*version, std::move(*roots)};
  }
  if (value.kind != JsonValue::Kind::Object) {
    return std::unexpected(
        reader_errors::invalid_type_message(history::json_kind_word(value.kind), kIndexDocument));
  }
  bool has_version = false;
  bool has_roots = false;
  // Keys may come in any order, but a repeated key or any key other than the two is rejected. Both
  // keys must be present afterwards.
  for (const auto& [key, member] : value.members) {
    if (key == "schema_version") {
      if (has_version) return std::unexpected(reader_errors::duplicate_field_message(key));
      auto version = read_schema_version(member);
      if (!version) return std::unexpected(version.error());
      document.schema_version = *version;
      has_version = true;
    } else if (key == "roots") {
      if (has_roots) return std::unexpected(reader_errors::duplicate_field_message(key));
      auto roots = read_roots(member);
      if (!roots) return std::unexpected(roots.error());
      document.roots = std::move(*roots);
      has_roots = true;
    } else {
      return std::unexpected(reader_errors::unknown_field_message(key, kIndexKeys));
    }
  }
  if (!has_version) return std::unexpected(reader_errors::missing_field_message("schema_version"));
  if (!has_roots) return std::unexpected(reader_errors::missing_field_message("roots"));
  return document;
}

std::expected<IndexDocument, std::string> parse_index(std::string_view text) {
  auto tree = history::parse_strict_json(text);
  if (!tree) return std::unexpected(tree.error());
  auto document = read_document_value(*tree);
  // Only shape errors get the end-of-document position; strict JSON parse errors are returned as
  // they are.
  if (!document) return std::unexpected(document.error() + at_document_end(text));
  return document;
}

// The full path of "project-roots.json", creating the data folder when needed.
std::expected<fs::path, std::string> project_root_index_path(const shared::StoragePathsCell& cell) {
  auto storage = cell.get();
  if (!storage) return std::unexpected("application storage paths are not configured");
  std::error_code error;
  // create_directories succeeds without error when the folder already exists; the validation below
  // then runs either way.
  fs::create_directories(storage->data, error);
  if (error) {
    return std::unexpected(
        with_system_text("failed to create the application data directory: ", error.value()));
  }
  if (auto valid = filesystem::validate_path_metadata(storage->data); !valid) {
    return std::unexpected("application data directory validation failed: " +
                           valid.error().message);
  }
  return storage->data / kFileName;
}

std::expected<std::vector<fs::path>, std::string>
load_unlocked(const shared::StoragePathsCell& storage) {
  // Must run under the index lock; only the locked wrapper calls it.
  auto path = project_root_index_path(storage);
  if (!path) return std::unexpected(path.error());
  namespace atomic_file = quillvane_platform::support::atomic_file;
  // Only a regular file is read: a folder, a link or a special file (a FIFO
  // would block the reader) named like the index is refused.
  auto bytes = atomic_file::read_document(*path, kRootIndexMaxBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
    // A missing file is an empty index rather than an error, so loading before any save succeeds.
    case atomic_file::ReadError::Missing: return std::vector<fs::path>{};
    case atomic_file::ReadError::NotRegular:
      return std::unexpected("project root index is not a regular file");
    case atomic_file::ReadError::TooLarge: return std::unexpected(kTooLarge);
    // Io falls out of the switch and is reported with the system error text.
    case atomic_file::ReadError::Io: break;
    }
    return std::unexpected(
        with_system_text("failed to read the project root index: ", bytes.error().error));
  }
  auto document = parse_index(*bytes);
  if (!document) {
    return std::unexpected("project root index has an invalid format: " + document.error());
  }
  std::vector<fs::path> roots;
  // Any schema version other than 1 reads as empty without error, and the file is left in place.
  if (document->schema_version != 1) return roots;
  // Roots past the limit are dropped without error; a load keeps stored order and neither sorts
  // nor deduplicates.
  const std::size_t kept = std::min(document->roots.size(), kRootIndexMaxRoots);
  roots.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i)
    roots.emplace_back(document->roots[i]);
  return roots;
}

std::string save_failure_text(const quillvane_platform::support::atomic_file::Failure& failure) {
  using Stage = quillvane_platform::support::atomic_file::Stage;
  // A target that is not a regular file takes precedence over the error number as the reason.
  const std::string reason = failure.not_regular ? std::string("the target is not a regular file")
                                                 : io_error_text(failure.error);
  switch (failure.stage) {
  case Stage::Create: return "failed to create the project root index: " + reason;
  case Stage::Write:
  case Stage::Flush: return "failed to write the project root index: " + reason;
  case Stage::Replace:
  // Replace and SyncFolder share the generic save message below.
  case Stage::SyncFolder: break;
  }
  return "failed to save the project root index: " + reason;
}

// The serialized document of a save, without the size check.
std::string serialize_project_root_index(const std::vector<std::string>& roots) {
  auto writer = quillvane_platform::support::JsonWriter::document();
  writer.begin_object();
  writer.key("schema_version");
  writer.u64(1);
  writer.key("roots");
  writer.begin_array();
  for (const std::string& root : roots)
    writer.string(root);
  writer.end_array();
  writer.end_object();
  return writer.take();
}

std::expected<void, std::string> save_unlocked(const std::vector<fs::path>& roots,
                                               const shared::StoragePathsCell& storage) {
  std::vector<std::string> texts;
  texts.reserve(roots.size());
  for (const fs::path& root : roots)
    texts.push_back(quillvane_platform::support::display_path(root));
  // Sorting by bytes first lets unique remove every repeat, since it only drops adjacent ones.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  // Truncating after the sort keeps the 10,000 smallest texts.
  if (texts.size() > kRootIndexMaxRoots) texts.resize(kRootIndexMaxRoots);

  const std::string bytes = serialize_project_root_index(texts);
  // The size check runs before the path is resolved, so an oversized save creates no folder and
  // touches no file.
  if (bytes.size() > kRootIndexMaxBytes) return std::unexpected(kTooLarge);

  auto path = project_root_index_path(storage);
  if (!path) return std::unexpected(path.error());
  // Saves are serialised by the index lock, so the temporary file keeps one
  // fixed name; a leftover one is reused, what is not a regular file at
  // either name is set aside.
  namespace atomic_file = quillvane_platform::support::atomic_file;
  atomic_file::Options options;
  // The fixed temporary name relies on the lock to keep two saves in this process from sharing it.
  options.temp_name = kTempName;
  if (auto written = atomic_file::write_file_atomically(*path, bytes, options); !written) {
    return std::unexpected(save_failure_text(written.error()));
  }
  return {};
}

} // namespace

std::expected<std::vector<fs::path>, std::string>
load_project_root_index(const shared::StoragePathsCell& storage) {
  // The lambda captures storage by reference; this is sound because locked runs it before
  // returning.
  return locked<std::vector<fs::path>>([&storage] { return load_unlocked(storage); });
}

std::expected<void, std::string> save_project_root_index(const std::vector<fs::path>& roots,
                                                         const shared::StoragePathsCell& storage) {
  return locked<void>([&] { return save_unlocked(roots, storage); });
}

void set_project_root_index_fault_for_testing(std::function<void()> fault) {
  IndexLock& lock = index_lock();
  std::lock_guard guard(lock.mutex);
  // Taking the mutex keeps a new hook from replacing one while an operation runs.
  lock.fault = std::move(fault);
}

void reset_project_root_index_lock_for_testing() {
  IndexLock& lock = index_lock();
  std::lock_guard guard(lock.mutex);
  // Clears both the broken flag and any hook, so the next operation starts from a fresh lock.
  lock.broken = false;
  lock.fault = nullptr;
}

} // namespace quillvane_core::cleanup::cleaners::project_artifacts
