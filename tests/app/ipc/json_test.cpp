/*
 * Exercises the IPC JSON layer in both directions. JsonWriter is checked for which bytes it
 * escapes and how it writes optionals, lists and doubles. The value, record, list and enum readers
 * are checked against their exact error texts, in both the object and the positional array forms
 * of a record. The command-argument helpers wrap a reader's error in the command table's
 * argument-error text. The Shade and Swatch specialisations give one mapping from which
 * write_record writes a record and mapped_reader builds a strict reader that reads it back.
 */
#include "app/ipc/json.hpp"
#include "platform/support/reader_errors.hpp"
#include "platform/support/record_mapping.hpp"

#include <gtest/gtest.h>

namespace {

// The enumerators are listed in the same order as the words given in EnumWords, so Dark is written
// and read as "dark".
enum class Shade : std::uint8_t { Light, Dark };

// A record written and read back through one mapping.
struct Swatch {
  std::string name;
  Shade shade = Shade::Light;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> bytes;
  // pinned defaults to true, so a read that leaves the key out can be told apart from the value
  // false.
  bool pinned = true;
};

} // namespace

// The words are listed by enumerator position: index 0 is "light", index 1 is "dark".
template <> struct quillvane_platform::support::EnumWords<Shade> {
  static constexpr auto kWords = std::to_array<std::string_view>({"light", "dark"});
};
// kName appears in the "expected struct Swatch" error. The mapping order sets both the key order
// of the written text and the order of the unknown-field list. A required member that is absent
// gives a "missing field" error, while an optional member that is absent keeps its default.
template <> struct quillvane_platform::support::RecordMapping<Swatch> {
  static constexpr std::string_view kName = "Swatch";
  template <class Io> static void map(Io& io) {
    io.required("name", &Swatch::name);
    io.required("shade", &Swatch::shade);
    io.required("tags", &Swatch::tags);
    io.optional("bytes", &Swatch::bytes);
    io.optional("pinned", &Swatch::pinned);
  }
};

namespace {

using namespace quillvane_lib::ipc::json;

struct Candidate {
  std::string path;
  std::uint64_t expected_bytes = 0;
  std::optional<std::uint64_t> expected_modified_at_ms;
};

const RecordReader<Candidate>& candidate_reader() {
  // The reader is built once and kept. The field order gives the positions of the array form and
  // its name appears in type errors; expectedModifiedAtMs may be left out of an object, yet the
  // array form still demands all three elements.
  static const auto kReader =
      RecordReader<Candidate>("struct PermanentDeleteCandidate")
          .field("path", &Candidate::path)
          .field("expectedBytes", &Candidate::expected_bytes)
          .field("expectedModifiedAtMs", &Candidate::expected_modified_at_ms);
  return kReader;
}

Value parse(std::string_view text) {
  return Value::parse(text);
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  JsonWriter w;
  w.begin_object();
  w.member("a", std::string_view("x\x01y\tz\"q\\/\x7f\xc3\xa9\x1b\b\f\n\r", 17));
  w.member("big", std::numeric_limits<std::uint64_t>::max());
  // An empty optional is written as null and an empty vector as [].
  w.member("absent", std::optional<std::uint64_t>{});
  w.member("list", std::vector<std::string>{});
  w.member("flag", false);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"a\":\"x\\u0001y\\tz\\\"q\\\\/"
                      "\x7f\xc3\xa9\\u001b\\b\\f\\n\\r\",\"big\":18446744073709551615,"
                      "\"absent\":null,\"list\":[],\"flag\":false}");
  EXPECT_EQ(string_text("C:\\Users"), "\"C:\\\\Users\"");
}

TEST(JsonWriter, NestsRecordsAndLists) {
  std::vector<Candidate> list{{"a", 1, 2}, {"b", 3, std::nullopt}};
  JsonWriter w;
  w.list_value(list, [](JsonWriter& w, const Candidate& c) {
    w.begin_object();
    w.member("path", c.path);
    w.member("expectedModifiedAtMs", c.expected_modified_at_ms);
    w.end_object();
  });
  EXPECT_EQ(w.text(),
            R"([{"path":"a","expectedModifiedAtMs":2},{"path":"b","expectedModifiedAtMs":null}])");
  JsonWriter f;
  f.begin_array();
  // The double is written in its shortest round-trip form, and 1000.0 loses its decimal point to
  // become 1000.
  f.f64(853.3333333333334);
  f.f64(1000.0);
  f.end_array();
  EXPECT_EQ(f.text(), "[853.3333333333334,1000]");
}

TEST(JsonReader, ValueKindsAndTheirErrorTexts) {
  struct Case {
    const char* json;
    std::string error;
  };
  // u64
  for (const Case& c : std::initializer_list<Case>{
           {"3.0", "invalid type: floating point `3.0`, expected u64"},
           {"-1", "invalid value: integer `-1`, expected u64"},
           {"\"3\"", "invalid type: string \"3\", expected u64"},
           {"1.5", "invalid type: floating point `1.5`, expected u64"},
           {"18446744073709551616",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
           {"null", "invalid type: null, expected u64"},
           {"[1]", "invalid type: sequence, expected u64"},
           {"{}", "invalid type: map, expected u64"},
       }) {
    auto read = read_u64(parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
  EXPECT_EQ(read_u64(parse("18446744073709551615")).value(), 18446744073709551615ull);
  // A number outside u32 is a value error, not a type error.
  EXPECT_EQ(read_u32(parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_string(parse("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(parse("\"true\"")).error(),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_bool(parse("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(parse("true")).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(ValueReader<std::vector<std::string>>{}(parse("\"a\"")).error(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(ValueReader<std::vector<std::string>>{}(parse("[\"a\", 2]")).error(),
            "invalid type: integer `2`, expected a string");
}

TEST(JsonReader, RecordsInObjectAndArrayForm) {
  const auto& reader = candidate_reader();
  auto object =
      reader(parse(R"({"zzz":[1],"path":"/a","expectedBytes":5,"expectedModifiedAtMs":null})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->path, "/a");
  EXPECT_EQ(object->expected_bytes, 5u);
  EXPECT_FALSE(object->expected_modified_at_ms);
  auto without_optional = reader(parse(R"({"path":"/a","expectedBytes":5})"));
  ASSERT_TRUE(without_optional);
  EXPECT_EQ(reader(parse(R"({"expectedBytes":5})")).error(), "missing field `path`");
  EXPECT_EQ(reader(parse(R"({"path":1})")).error(), "invalid type: integer `1`, expected a string");

  // The array form fills the fields by position: path, expectedBytes, expectedModifiedAtMs.
  auto array = reader(parse(R"(["/b", 7, 9])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->expected_modified_at_ms, 9u);
  EXPECT_EQ(reader(parse(R"(["/b", 7])")).error(),
            "invalid length 2, expected struct PermanentDeleteCandidate with 3 elements");
  // Too many elements has its own text, distinct from the too-few text.
  EXPECT_EQ(reader(parse(R"(["/b", 7, 9, 1])")).error(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(reader(parse("\"x\"")).error(),
            "invalid type: string \"x\", expected struct PermanentDeleteCandidate");
  // list_of reports the element reader's own error, while a non-array is refused as "a sequence".
  EXPECT_EQ(list_of(reader)(parse(R"([true])")).error(),
            "invalid type: boolean `true`, expected struct PermanentDeleteCandidate");
  EXPECT_EQ(list_of(reader)(parse(R"({})")).error(), "invalid type: map, expected a sequence");
}

TEST(JsonReader, StrictRecordsRefuseUnknownKeysAndDefaultsFillIn) {
  struct Selection {
    std::string rule_id;
    std::vector<std::string> paths{"default"};
  };
  // The second argument makes the reader strict. A defaulted field that is absent keeps the
  // member's initial value, which is why the array form ["a"] is enough, whereas the candidate
  // reader needs every position.
  const auto reader = RecordReader<Selection>("struct CleanupSourceSelection", true)
                          .field("ruleId", &Selection::rule_id)
                          .defaulted("paths", &Selection::paths);
  EXPECT_EQ(reader(parse(R"({"ruleId":"a","mode":"x"})")).error(),
            "unknown field `mode`, expected `ruleId` or `paths`");
  auto defaulted = reader(parse(R"(["a"])"));
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->paths, std::vector<std::string>{"default"});
}

TEST(JsonReader, EnumsFromStringOrSingleKeyMap) {
  enum class Destination { ApplicationData, FilesAndFolders, FullDiskAccess };
  const EnumReader<Destination> reader{{"applicationData", Destination::ApplicationData},
                                       {"filesAndFolders", Destination::FilesAndFolders},
                                       {"fullDiskAccess", Destination::FullDiskAccess}};
  EXPECT_EQ(reader(parse("\"fullDiskAccess\"")).value(), Destination::FullDiskAccess);
  // A map with one key and a null value selects that key's variant.
  EXPECT_EQ(reader(parse(R"({"filesAndFolders":null})")).value(), Destination::FilesAndFolders);
  EXPECT_EQ(reader(parse("\"other\"")).error(),
            "unknown variant `other`, expected one of `applicationData`, `filesAndFolders`, "
            "`fullDiskAccess`");
  // A map must have exactly one key; two keys are refused.
  EXPECT_EQ(reader(parse(R"({"a":null,"b":null})")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(reader(parse("3")).error(), "invalid type: integer `3`, expected string or map");
  using quillvane_platform::support::reader_errors::name_list;
  // Two names are joined with "or" and one name stands alone.
  EXPECT_EQ(name_list(std::vector<std::string_view>{"a", "b"}), "`a` or `b`");
  EXPECT_EQ(name_list(std::vector<std::string_view>{"a"}), "`a`");
}

TEST(CommandArguments, RequiredOptionalBytesAndRepeatedKeys) {
  auto args =
      CommandArguments::parse(R"({"path":null,"refresh":true,"refresh":false,"extra":1})").value();
  auto refresh = read_required(args, "analyze_path", "refresh", ValueReader<bool>{});
  EXPECT_EQ(refresh.value(), false); // the last of repeated keys counts
  // A null value reads as absent for an optional argument, so the result is an empty optional
  // rather than an error.
  EXPECT_FALSE(read_optional(args, "analyze_path", "path", ValueReader<std::string>{}).value());
  auto missing =
      read_required(args, "find_large_files", "minimumBytes", ValueReader<std::uint64_t>{});
  // argument_error_text puts the key and command in front of the reader's reason; a missing key
  // gets the "missing required key" reason.
  EXPECT_EQ(argument_error_text("find_large_files", missing.error()),
            "invalid args `minimumBytes` for command `find_large_files`: command find_large_files "
            "missing required key minimumBytes");
  auto candidates = CommandArguments::parse(R"({"candidates":[{"expectedBytes":1}]})").value();
  auto read = read_required(candidates, "delete_duplicate_files_permanently", "candidates",
                            list_of(candidate_reader()));
  EXPECT_EQ(argument_error_text("delete_duplicate_files_permanently", read.error()),
            "invalid args `candidates` for command `delete_duplicate_files_permanently`: missing "
            "field `path`");
  // CommandArguments::bytes() stands for a raw bytes payload, and reading any key from it fails
  // with this reason.
  auto bytes =
      read_optional(CommandArguments::bytes(), "analyze_path", "path", ValueReader<std::string>{});
  EXPECT_EQ(
      bytes.error().reason,
      "command analyze_path expected a value for key path but the IPC call used a bytes payload");
  auto null_required =
      read_required(args, "reveal_in_file_manager", "path", ValueReader<std::string>{});
  // For a required argument, null is not treated as absent but as a type error.
  EXPECT_EQ(null_required.error().reason, "invalid type: null, expected a string");
}

// The components read their arguments with the command table's readers and
// answer its one argument-error text.
TEST(CommandArguments, ComponentArgumentsAnswerTheCommandTableText) {
  const auto args =
      CommandArguments::parse(R"({"message":3,"rid":4294967296,"code":-7,"path":"a"})").value();
  // read_argument combines the required read with argument_error_text and returns the full text
  // directly as its error.
  EXPECT_EQ(read_argument(args, "log", "message", read_string).error(),
            "invalid args `message` for command `log`: invalid type: integer `3`, expected a "
            "string");
  EXPECT_EQ(read_argument(args, "open_url", "url", read_string).error(),
            "invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(read_argument(args, "get", "rid", read_i32).error(),
            "invalid args `rid` for command `get`: invalid value: integer `4294967296`, expected "
            "i32");
  EXPECT_EQ(read_argument(args, "exit", "code", read_i32).value(), -7);
  EXPECT_EQ(read_argument(args, "load", "path", read_string).value(), "a");
}

// One mapping writes the record and reads it back; the reader it builds
// refuses unknown keys and names the record as a struct.
TEST(JsonReader, MappedRecordsReadBackWhatTheyWrite) {
  namespace support = quillvane_platform::support;
  const Swatch swatch{"s", Shade::Dark, {"a"}, std::nullopt, false};
  JsonWriter w;
  // write_record writes every mapped member, including null for the absent optional.
  support::write_record(w, swatch);
  EXPECT_EQ(w.text(), R"({"name":"s","shade":"dark","tags":["a"],"bytes":null,"pinned":false})");
  const auto back = mapped_reader<Swatch>()(parse(w.text()));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->shade, Shade::Dark);
  EXPECT_FALSE(back->pinned);
  const auto short_form =
      mapped_reader<Swatch>()(parse(R"({"name":"s","shade":"light","tags":[]})"));
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  // The pinned default of true survives because the key is absent.
  EXPECT_TRUE(short_form->pinned); // an optional member that is absent keeps its default
  EXPECT_EQ(
      mapped_reader<Swatch>()(parse(R"({"name":"s","shade":"light","tags":[],"x":1})")).error(),
      "unknown field `x`, expected one of `name`, `shade`, `tags`, `bytes`, `pinned`");
  EXPECT_EQ(mapped_reader<Swatch>()(parse(R"({"name":"s","tags":[]})")).error(),
            "missing field `shade`");
  EXPECT_EQ(mapped_reader<Swatch>()(parse(R"({"name":"s","shade":"grey","tags":[]})")).error(),
            "unknown variant `grey`, expected `light` or `dark`");
  EXPECT_EQ(mapped_reader<Swatch>()(parse("3")).error(),
            "invalid type: integer `3`, expected struct Swatch");
}

} // namespace
