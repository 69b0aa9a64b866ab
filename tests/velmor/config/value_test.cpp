/*
 * Checks how YAML text becomes typed values and how those values are printed, compared, serialised
 * and merged. Each test parses small documents into a map and looks at the resulting values, so
 * the parser is the entry to every check. The last test covers documents the parser has to refuse,
 * including short ones that would expand without bound or to an enormous size.
 */
#include "velmor/config/value.h"

#include <gtest/gtest.h>

#include <string>

namespace tovek::velmor::config {
namespace {

TEST(Value, TypesPlainScalarsByTheCoreSchema) {
  struct Case {
    const char* yaml;  // the value of key v
    Value::Kind kind;
    const char* text;
  };
  using K = Value::Kind;
  // Integers are normalised, so -0012 prints as -12 and -0 as 0, but floats keep their spelling,
  // as 1e3 does. Quotes or a !!str tag force text. Hexadecimal, underscored digits and words such
  // as yes and on stay text as well.
  const Case kCases[] = {
      {"true", K::Bool, "true"},     {"True", K::Bool, "true"},     {"FALSE", K::Bool, "false"},
      {"yes", K::String, "yes"},     {"on", K::String, "on"},       {"y", K::String, "y"},
      {"12", K::Int, "12"},          {"-0012", K::Int, "-12"},      {"+7", K::Int, "7"},
      {"-0", K::Int, "0"},           {"0x10", K::String, "0x10"},   {"1_000", K::String, "1_000"},
      {"8.0", K::Float, "8.0"},      {"1e3", K::Float, "1e3"},      {".5", K::Float, ".5"},
      {"-.inf", K::Float, "-.inf"},  {"1.2.3", K::String, "1.2.3"}, {"\"12\"", K::String, "12"},
      {"'true'", K::String, "true"}, {"!!str 12", K::String, "12"}, {"10.0.0.0/8", K::String, "10.0.0.0/8"},
      {"300ms", K::String, "300ms"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].yaml);
    auto m = ParseYAML(std::string("v: ") + kCases[i].yaml + "\n");
    ASSERT_TRUE(m) << m.error().Message();
    const Value& v = m->at("v");
    EXPECT_EQ(v.kind(), kCases[i].kind);
    EXPECT_EQ(v.String(), kCases[i].text);
  }
  for (const char* null : {"v:\n", "v: ~\n", "v: null\n", "v: NULL\n"}) {
    auto m = ParseYAML(null);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->at("v").IsNull()) << null;
  }
}

TEST(Value, SerialisesDistinguishingTextFromNumbers) {
  auto a = ParseYAML("v: {k: 1, l: [a, \"1\", ~, true]}\n");
  // Both documents swap which 1 is quoted, so they would serialise alike if quoting were lost.
  auto b = ParseYAML("v: {k: \"1\", l: [a, 1, ~, true]}\n");
  ASSERT_TRUE(a && b);
  auto ya = MarshalYAML(a->at("v")), yb = MarshalYAML(b->at("v"));
  ASSERT_TRUE(ya && yb);
  EXPECT_NE(*ya, *yb);
  auto again = ParseYAML("v: {l: [a, \"1\", ~, true], k: 1}\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*MarshalYAML(again->at("v")), *ya) << "key order in the document does not matter";
  EXPECT_TRUE(a->at("v") == again->at("v"));
}

TEST(Value, MergesMapsAndConcatenatesListsLaterFirst) {
  auto earlier = ParseYAML("l: [1, 2]\nm: {a: 1, n: {x: 1}}\ns: old\nkind: [1]\n");
  auto later = ParseYAML("l: [3]\nm: {b: 2, n: {y: 2}}\ns: new\nkind: text\n");
  ASSERT_TRUE(earlier && later);
  Map m = MergeMaps(*earlier, *later);
  // The later list comes first, giving [3 1 2], and the nested map n is merged too, keeping x and
  // gaining y. Where the two sides differ in type, as with kind, the later value replaces the
  // earlier one.
  EXPECT_EQ(Value::FromMap(m).String(), "map[kind:text l:[3 1 2] m:map[a:1 b:2 n:map[x:1 y:2]] s:new]");
}

TEST(Value, RefusesDocumentsThatCannotBeSettings) {
  // Each level doubles the previous one through aliases: 2^25 leaves from a few lines.
  std::string doc = "a0: &a0 [x, x]\n";
  // The first pass adds a1 as [*a0, *a0], which is four leaves once expanded; each pass refers
  // twice to the one before.
  for (int i = 1; i <= 25; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
           std::to_string(i - 1) + "]\n";
  }
  auto m = ParseYAML(doc);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("too many values"), std::string::npos) << m.error().Message();

  // An anchor inside its own value is a cycle, not an endless tree.
  m = ParseYAML("x: &a [0, *a]\n");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("anchor contains itself"), std::string::npos) << m.error().Message();

  struct Case {
    const char* doc;
    const char* err;
  };
  // A null error marks a document that must parse. The byte 0xff never occurs in valid UTF-8,
  // while c3 a9 is a proper two-byte character, so text beyond ASCII is accepted.
  const Case kCases[] = {
      {"a: \x01\n", "yaml: control characters are not allowed"},
      {"a: \xff\n", "yaml: invalid UTF-8 in document"},
      {"a: caf\xc3\xa9\n", nullptr},
  };
  for (const auto& c : kCases) {
    auto r = ParseYAML(c.doc);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tovek::velmor::config
