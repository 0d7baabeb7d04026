#include "subsonic/envelope.h"

#include <gtest/gtest.h>

namespace tavlin::subsonic {
namespace {

TEST(Envelope, ReadsTheFieldsOfAnAnswer) {
  const auto e = readEnvelope(R"({"subsonic-response":{"status":"failed","version":"1.16.1","type":"NaviDrome",)"
                              R"("serverVersion":"0.65.0","error":{"code":40,"message":"Wrong username or password"}}})",
                              {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->failed());
  EXPECT_TRUE(e->fromNavidrome());
  EXPECT_EQ(e->version, "1.16.1");
  EXPECT_EQ(e->serverVersion, "0.65.0");
  EXPECT_EQ(e->errorCode, 40);
}

TEST(Envelope, KeysFoldOnlyWhenAsked) {
  const std::string body = R"({"Subsonic-Response":{"STATUS":"ok","type":"navidrome"}})";
  const auto folded = readEnvelope(body, {});
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->status, "ok");
  EXPECT_FALSE(readEnvelope(body, {.exactKeys = true}));
}

TEST(Envelope, WrongTypesAreAbsentOrRefused) {
  const std::string body = R"({"subsonic-response":{"status":1,"type":"navidrome","error":{"code":"40"}}})";
  const auto lenient = readEnvelope(body, {});
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->status);
  EXPECT_FALSE(lenient->errorCode);
  EXPECT_FALSE(readEnvelope(body, {.strictTypes = true}));
  EXPECT_FALSE(readEnvelope(R"({"subsonic-response":{"status":"ok","error":"x"}})", {.strictTypes = true}));
}

// A code beyond 64 bits, or beyond int, is never read as a small known code.
TEST(Envelope, CodesOutOfRangeAreNoKnownCode) {
  struct Case {
    const char* code;
    std::optional<int64_t> read;
  };
  for (const Case& c : {Case{"4294967336", 4294967336}, Case{"18446744073709551656", std::nullopt},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"40.0", std::nullopt}, Case{"1e2", std::nullopt}}) {
    const auto e = readEnvelope(std::string(R"({"subsonic-response":{"status":"failed","error":{"code":)") + c.code + "}}}", {});
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->errorCode, c.read) << c.code;
  }
}

TEST(Envelope, AnythingElseIsNoEnvelope) {
  for (const char* body : {"", "null", "[]", R"({"subsonic-response":[]})", R"({"other":{}})",
                           R"({"subsonic-response":{}} trailing)"}) {
    EXPECT_FALSE(readEnvelope(body, {})) << body;
  }
}

}  // namespace
}  // namespace tavlin::subsonic
