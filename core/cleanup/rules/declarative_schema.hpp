#pragma once
// Declarative cleanup rule documents: the records a document is read into, their
// strict readers, and the compilation of a catalog of documents into checked rules.
//
// Reading checks form only and stops at the first fault: keys are compared byte
// for byte, a key outside a record's keys is refused, and a table's keys are
// visited in ascending byte order, so the key that sorts first decides which
// fault is reported; faults of present keys come before missing keys. Most
// records may also be written positionally, as an array of values in declared
// order. Each record's fields are one table of the shared document reader
// (document_record). Compilation then applies every check in a fixed order and returns all
// rules or the one text of the first failure.
//
// Nothing here keeps state or logs; every function may run on any thread.
#include "core/cleanup/rules/document_record.hpp"
#include "core/cleanup/rules/rule_enums.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_core::cleanup::rules {

// An owning, deep-copying indirection for the one member of a `not` group.
template <class T> class Boxed {
public:
  Boxed() = default;
  explicit Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  explicit operator bool() const { return value_ != nullptr; }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  T* get() const { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
    return *a.value_ == *b.value_;
  }

private:
  std::unique_ptr<T> value_;
};

// One root entry: a path template and how it expands.
struct DeclarativeRootSource {
  std::string template_text; // the document key `template`
  DeclarativeRootKind kind = DeclarativeRootKind::Static;
  std::vector<std::string> child_names;
  std::vector<std::string> child_prefixes;
  bool include_all_children = false;
  std::vector<std::string> suffixes;
  bool verified_rebuildable = false;

  friend bool operator==(const DeclarativeRootSource&, const DeclarativeRootSource&) = default;
};

// Which entries below the roots a rule selects: a tree whose groups are allOf,
// anyOf and not. The fields that a kind does not use stay empty.
struct DeclarativeMatcherSource {
  enum class Kind : std::uint8_t {
    All = 0,
    NameEquals = 1,
    NameGlob = 2,
    ExtensionIn = 3,
    PathSegmentIn = 4,
    OlderThan = 5,
    LargerThan = 6,
    SmallerThan = 7,
    MaxDepth = 8,
    AllOf = 9,
    AnyOf = 10,
    Not = 11,
  };

  Kind kind = Kind::All;
  std::vector<std::string> values;             // nameEquals, nameGlob, extensionIn, pathSegmentIn
  std::uint64_t days = 0;                      // olderThan
  std::uint64_t bytes = 0;                     // largerThan, smallerThan
  std::uint64_t depth = 0;                     // maxDepth
  std::vector<DeclarativeMatcherSource> items; // allOf, anyOf
  Boxed<DeclarativeMatcherSource> item;        // not

  friend bool operator==(const DeclarativeMatcherSource&,
                         const DeclarativeMatcherSource&) = default;
};

// One applicability probe; a tree like the matcher. Unused fields stay empty.
struct DeclarativeApplicabilitySource {
  enum class Kind : std::uint8_t {
    AnyRootExists = 0,
    PathExists = 1,
    ApplicationInstalled = 2,
    ExecutableAvailable = 3,
    ApplicationVersion = 4,
    SystemVersion = 5,
    FileSystemIn = 6,
    CapabilityAvailable = 7,
    ProcessRunning = 8,
    AnyOf = 9,
    AllOf = 10,
    Not = 11,
  };

  Kind kind = Kind::AnyRootExists;
  std::string template_text;            // pathExists: the key `template`
  std::vector<std::string> identifiers; // applicationInstalled
  std::vector<std::string> names;       // executableAvailable
  std::string identifier;               // applicationVersion
  std::optional<std::string> minimum;   // applicationVersion, systemVersion
  std::optional<std::string> maximum_exclusive;
  std::vector<std::string> values; // fileSystemIn, capabilityAvailable, processRunning
  std::vector<DeclarativeApplicabilitySource> items; // anyOf, allOf
  Boxed<DeclarativeApplicabilitySource> item;        // not

  friend bool operator==(const DeclarativeApplicabilitySource&,
                         const DeclarativeApplicabilitySource&) = default;
};

struct DeclarativeExecutionSource {
  enum class Kind : std::uint8_t { DeleteMatchingContents = 0, DeleteWholeRoot = 1 };

  Kind kind = Kind::DeleteMatchingContents;
  bool requires_app_close = false;

  friend bool operator==(const DeclarativeExecutionSource&,
                         const DeclarativeExecutionSource&) = default;
};

struct DeclarativeVerificationSource {
  SourceLifecycle lifecycle = SourceLifecycle::Candidate;
  std::string evidence;
  std::string verified_at;
  SourcePlatform verified_platform = SourcePlatform::Windows;
  std::vector<std::string> references;

  friend bool operator==(const DeclarativeVerificationSource&,
                         const DeclarativeVerificationSource&) = default;
};

// One rule document as read, before any check.
struct DeclarativeRuleSource {
  std::string id;
  std::uint32_t schema_version = 0;
  std::uint32_t rule_version = 0;
  SourcePlatform platform = SourcePlatform::Windows;
  SourceCategory category = SourceCategory::System;
  SourceRisk risk = SourceRisk::Safe;
  bool default_selected = false;
  std::optional<bool> recommended_selected;
  std::vector<std::string> required_stopped_processes;
  std::vector<DeclarativeApplicabilitySource> applicability;
  std::vector<DeclarativeRootSource> roots;
  DeclarativeMatcherSource matcher;
  DeclarativeExecutionSource execution;
  DeclarativeVerificationSource verification;

  friend bool operator==(const DeclarativeRuleSource&, const DeclarativeRuleSource&) = default;
};

// One record of a catalog: the document's catalog path and its TOML text, views
// of data that outlives the compilation.
struct EmbeddedRuleDocument {
  std::string_view path;
  std::string_view text;
};

// One compiled rule: the document unchanged and a copy of its catalog path.
struct DeclarativeRule {
  DeclarativeRuleSource document;
  std::string catalog_path;

  friend bool operator==(const DeclarativeRule&, const DeclarativeRule&) = default;
};

// Reads, checks and compiles every record in order; the first failure ends the
// compilation with its text and nothing partial is returned. A rule id used twice
// on one platform is refused once every document has passed on its own.
std::expected<std::vector<DeclarativeRule>, std::string>
compile_declarative_rules(std::span<const EmbeddedRuleDocument> records);

// Reading. The document entry attaches the document text to its error.
DocumentRead<DeclarativeRuleSource> read_declarative_rule_source(std::string_view text);

DocumentRead<std::vector<DeclarativeRootSource>> read_root_entries(const DocumentValue& value);
DocumentRead<DeclarativeRootSource> read_root_entry(const DocumentValue& value);
DocumentRead<DeclarativeApplicabilitySource> read_applicability_tagged(const DocumentValue& value);
DocumentRead<DeclarativeMatcherSource> read_matcher_tagged(const DocumentValue& value);
DocumentRead<DeclarativeExecutionSource> read_execution_tagged(const DocumentValue& value);
DocumentRead<DeclarativeVerificationSource> read_verification_source(const DocumentValue& value);

} // namespace quillvane_core::cleanup::rules
