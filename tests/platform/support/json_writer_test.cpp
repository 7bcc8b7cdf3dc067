#include "platform/support/json_writer.hpp"

#include <gtest/gtest.h>

using namespace quillvane_platform::support;

namespace {

// One value holding every shape the layouts treat differently: nesting, an
// empty object and array, a key after a nested container, a top-level value
// whose members are containers.
std::string sample(JsonWriter w) {
  w.begin_object();
  w.member("a", std::uint64_t{1});
  w.key("list");
  w.begin_array();
  w.string("x");
  w.begin_object();
  w.member("b", true);
  w.end_object();
  w.null();
  w.end_array();
  w.key("empty");
  w.begin_object();
  w.end_object();
  w.key("none");
  w.begin_array();
  w.end_array();
  w.member("text", std::string("\xff\"q\""));
  w.end_object();
  return w.take();
}

} // namespace

TEST(JsonWriter, LayoutsWriteTheSameValue) {
  EXPECT_EQ(sample(JsonWriter()),
            "{\"a\":1,\"list\":[\"x\",{\"b\":true},null],\"empty\":{},\"none\":[],"
            "\"text\":\"\xff\\\"q\\\"\"}");
  EXPECT_EQ(sample(JsonWriter::document()), "{\n"
                                            "  \"a\": 1,\n"
                                            "  \"list\": [\n"
                                            "    \"x\",\n"
                                            "    {\n"
                                            "      \"b\": true\n"
                                            "    },\n"
                                            "    null\n"
                                            "  ],\n"
                                            "  \"empty\": {},\n"
                                            "  \"none\": [],\n"
                                            "  \"text\": \"\xEF\xBF\xBD\\\"q\\\"\"\n"
                                            "}");
  // The layout and the repair of bad UTF-8 are separate choices.
  EXPECT_EQ(sample(JsonWriter(JsonLayout::Compact, InvalidUtf8::Replace))
                .ends_with("\"text\":\"\xEF\xBF\xBD\\\"q\\\"\"}"),
            true);
}
