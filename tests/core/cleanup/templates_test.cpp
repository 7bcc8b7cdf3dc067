// Path templates: parsing with its limits and messages, and joining segments.
#include "core/cleanup/templates.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillvane_core::cleanup {
namespace {

// Turns a parse into "<ok>" or its error text, so success and failure cases share one expected
// column.
std::string outcome(const std::string& text) {
  const auto parsed = validate_root_template(text);
  return parsed ? std::string("<ok>") : parsed.error();
}

// Builds count copies of "/" followed by segment; count 2 with the default gives "/s/s".
std::string segments_of(std::size_t count, const std::string& segment = "s") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += "/" + segment;
  return text;
}

TEST(RootTemplates, ParseIntoVariableAndSegments) {
  const auto bare = validate_root_template("${temp}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (ParsedRootTemplate{TemplateVariable::Temp, {}}));
  const auto edge = validate_root_template("${local_app_data}/Microsoft/Edge/User Data");
  ASSERT_TRUE(edge);
  EXPECT_EQ(*edge, (ParsedRootTemplate{TemplateVariable::LocalAppData,
                                       {"Microsoft", "Edge", "User Data"}}));
  // Every variable index must round-trip from its word back to the same variable.
  for (std::size_t i = 0; i < kTemplateVariableCount; ++i) {
    const auto variable = static_cast<TemplateVariable>(i);
    EXPECT_EQ(template_variable_from_word(template_variable_word(variable)), variable);
  }
}

TEST(RootTemplates, RefuseEachFaultWithItsMessage) {
  const std::string separators = "root templates must use `/` separators: ";
  const std::string controlled = "root templates must start with a controlled variable: ";
  const std::string one_variable = "root templates may contain only one leading variable: ";
  const std::string segment = "root template contains an invalid path segment: ";
  // 1,024 bytes in all: "${home}" and 1,017 bytes of segments.
  const std::string longest = "${home}/" + std::string(1016, 'a');
  // Guards the table: the accepted case must be exactly 1024 bytes so the next case is 1025.
  ASSERT_EQ(longest.size(), 1024u);
  // Cases by message. Over-length, empty, stray whitespace such as U+3000 or U+00A0, a backslash
  // or an embedded NUL get the separators message. Text not starting with a complete ${...} gets
  // controlled. A wrongly cased or unknown name is unauthorized. A doubled slash, text glued to
  // the variable or a second variable get one_variable. Empty, dot, dot-dot, drive-like, space-led
  // or em-space segments, or 33 segments, get the segment message. The NUL case passes length 11
  // so the string keeps its NUL.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {longest, "<ok>"},
      {longest + "a", separators + longest + "a"},
      {"", separators},
      {" ${home}/x", separators + " ${home}/x"},
      {"${home}/x\u3000", separators + "${home}/x\u3000"},
      {"${home}/x\u00a0", separators + "${home}/x\u00a0"},
      {"${home}\\AppData", separators + "${home}\\AppData"},
      {std::string("${home}/a\0b", 11), separators + std::string("${home}/a\0b", 11)},
      {"home/x", controlled + "home/x"},
      {"${home", controlled + "${home"},
      {"x${home}", controlled + "x${home}"},
      {"${HOME}/x", "root template uses an unauthorized variable: HOME"},
      {"${}/x", "root template uses an unauthorized variable: "},
      {"${userprofile}", "root template uses an unauthorized variable: userprofile"},
      {"${home}//x", one_variable + "${home}//x"},
      {"${home}x", one_variable + "${home}x"},
      {"${home}/${temp}", one_variable + "${home}/${temp}"},
      {"${home}/", segment + "${home}/"},
      {"${home}/x/", segment + "${home}/x/"},
      {"${home}" + segments_of(32), "<ok>"},
      {"${home}" + segments_of(33), segment + "${home}" + segments_of(33)},
      {"${home}/./x", segment + "${home}/./x"},
      {"${home}/../x", segment + "${home}/../x"},
      {"${home}/C:", segment + "${home}/C:"},
      {"${home}/ x", segment + "${home}/ x"},
      {"${home}/x\u2003/y", segment + "${home}/x\u2003/y"},
      {"${home}/a b/.c/d.e/émoji", "<ok>"},
  };
  // Streams the template text so a failing case can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Each segment is appended as one component. A trailing slash on the base and an empty segment
// list are both expected to leave the base intact.
TEST(RootTemplates, JoinAppendsEachSegmentAsAComponent) {
  EXPECT_EQ(join_template_segments("/data/base", {"Microsoft", "Edge", "User Data"}),
            std::filesystem::path("/data/base/Microsoft/Edge/User Data"));
  EXPECT_EQ(join_template_segments("/data/base/", {"Downloads"}),
            std::filesystem::path("/data/base/Downloads"));
  EXPECT_EQ(join_template_segments("/data/base", {}), std::filesystem::path("/data/base"));
  // A segment never replaces the base, even one that looks absolute.
  EXPECT_EQ(join_template_segments("/data/base", {"/etc"}),
            std::filesystem::path("/data/base//etc"));
}

} // namespace
} // namespace quillvane_core::cleanup
