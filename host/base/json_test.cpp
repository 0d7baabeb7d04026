/*
 * Fixes the rules of the JSON helpers: lenient member lookup, one complete value per text, strict
 * bodies and ordered output. The strict bodies form a table run through one parameterised test, so
 * a further case needs only a row.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

TEST(Json, MembersMatchRegardlessOfCaseButExactWins) {
  // The capital variant stands first, so a lookup that took the first loose match would return
  // "upper".
  auto v = parseJson(R"({"ADDRESS":"upper","address":"exact","Token":"t"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(memberString(*v, "address"), "exact");
  EXPECT_EQ(memberString(*v, "token"), "t");
  EXPECT_EQ(memberString(*v, "missing"), std::nullopt);
}

TEST(Json, NullCountsAsAbsent) {
  auto v = parseJson(R"({"host":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(findMember(*v, "host"), nullptr);
}

TEST(Json, OneValueWithTrailingWhiteSpaceOnly) {
  EXPECT_TRUE(parseJson(" {} \n\t"));
  EXPECT_FALSE(parseJson("{} {}"));
  EXPECT_FALSE(parseJson("{} x"));
  EXPECT_FALSE(parseJson(""));
}

// The reader underneath stops at a NUL byte; nothing may hide behind one.
TEST(Json, RawNulIsRefusedWhereverItStands) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of each literal. A view built from a plain char pointer
  // would end at the first NUL, and the byte under test would be lost.
  for (std::string_view text : {"{}\0garbage"sv, "{}\0"sv, "\0{}"sv, "{\"host\":\"a\0b\"}"sv, " \0"sv}) {
    EXPECT_FALSE(parseJson(text)) << testing::PrintToString(std::string(text));
  }
  // An escaped NUL is a character of the string like any other.
  auto escaped = parseJson(R"({"host":"a\u0000b"})");
  ASSERT_TRUE(escaped);
  // The length is given because the constructor would otherwise stop at the NUL and the comparison
  // would be with "a".
  EXPECT_EQ(memberString(*escaped, "host"), std::string("a\0b", 3));
}

struct StrictCase {
  // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
  const char* name;
  const char* body;
  bool accepted;
};

class StrictObject : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictObject, Decodes) {
  auto v = parseStrictObject(GetParam().body, {{"host", Json::value_t::string}, {"acceptTerms", Json::value_t::boolean}});
  EXPECT_EQ(static_cast<bool>(v), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, StrictObject,
    testing::Values(StrictCase{"empty_object", "{}", true}, StrictCase{"known", R"({"host":"a","acceptTerms":true})", true},
                    StrictCase{"capitals", R"({"HOST":"a","ACCEPTTERMS":true})", true},
                    StrictCase{"null_value", R"({"host":null})", true},
                    StrictCase{"unknown_key", R"({"host":"a","extra":1})", false},
                    StrictCase{"null_document", "null", false}, StrictCase{"array", "[]", false},
                    StrictCase{"trailing", R"({"host":"a"} {})", false}, StrictCase{"wrong_type", R"({"host":1})", false},
                    StrictCase{"bool_as_string", R"({"acceptTerms":"true"})", false},
                    StrictCase{"malformed", R"({"host":)", false}),
    [](const auto& info) { return info.param.name; });

TEST(Json, CompactOutputKeepsRecordOrder) {
  Json v;
  // Inserted against alphabetical order, so an object that sorted its keys would fail.
  v["zeta"] = 1;
  v["alpha"] = "x";
  EXPECT_EQ(dumpCompact(v), R"({"zeta":1,"alpha":"x"})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json v;
  // Neither byte can occur in UTF-8.
  v["k"] = std::string("\xff\xfe");
  EXPECT_NO_THROW(dumpCompact(v));
}

}  // namespace
}  // namespace tavlin
