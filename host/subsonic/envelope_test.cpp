/*
 * Exercises the envelope reader with literal bodies and no server. The first group calls
 * readEnvelope directly for fields, key matching, member types and number ranges; the second
 * covers formatOf and then runs one table through readAnswer for JSON, XML and JSONP. Where a
 * result is dereferenced, an ASSERT or an if checks first that it is there.
 */
#include "subsonic/envelope.h"

#include <gtest/gtest.h>

namespace tavlin::subsonic {
namespace {

TEST(Envelope, ReadsTheFieldsOfAnAnswer) {
  // The type is spelled "NaviDrome" so that fromNavidrome() passes only if it ignores letter case.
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
  // The exact lookup already misses the outer key, so nothing is read although "type" is spelled
  // as expected.
  EXPECT_FALSE(readEnvelope(body, {.exactKeys = true}));
}

TEST(Envelope, WrongTypesAreAbsentOrRefused) {
  // Two wrong types at once: a numeric status and a code in quotes. The lenient read drops both
  // and still returns an envelope.
  const std::string body = R"({"subsonic-response":{"status":1,"type":"navidrome","error":{"code":"40"}}})";
  const auto lenient = readEnvelope(body, {});
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->status);
  EXPECT_FALSE(lenient->errorCode);
  EXPECT_FALSE(readEnvelope(body, {.strictTypes = true}));
  // A non-object error is enough for refusal on its own, as the status here is valid.
  EXPECT_FALSE(readEnvelope(R"({"subsonic-response":{"status":"ok","error":"x"}})", {.strictTypes = true}));
}

// A code beyond 64 bits, or beyond int, is never read as a small known code.
TEST(Envelope, CodesOutOfRangeAreNoKnownCode) {
  struct Case {
    const char* code;
    std::optional<int64_t> read;
  };
  // 4294967336 is 2^32 + 40 and 18446744073709551656 is 2^64 + 40, so a reader that cut them to 32
  // or 64 bits would see 40, the failed login. The most negative value takes the signed branch and
  // must survive whole. 40.0 and 1e2 are floating-point numbers to the parser, so they give no
  // code even though their values are whole.
  for (const Case& c : {Case{"4294967336", 4294967336}, Case{"18446744073709551656", std::nullopt},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"40.0", std::nullopt}, Case{"1e2", std::nullopt}}) {
    const auto e = readEnvelope(std::string(R"({"subsonic-response":{"status":"failed","error":{"code":)") + c.code + "}}}", {});
    // The envelope itself must still be read: a bad code costs only the code when types are not
    // strict.
    ASSERT_TRUE(e) << c.code;
    EXPECT_EQ(e->errorCode, c.read) << c.code;
  }
}

TEST(Envelope, AnythingElseIsNoEnvelope) {
  // The bodies fail at different steps: the empty one does not parse, others lack the member or
  // hold an array in its place, and the last has text after a complete value.
  for (const char* body : {"", "null", "[]", R"({"subsonic-response":[]})", R"({"other":{}})",
                           R"({"subsonic-response":{}} trailing)"}) {
    EXPECT_FALSE(readEnvelope(body, {})) << body;
  }
}

TEST(AnswerFormats, MediaTypesThatCanHoldAnEnvelope) {
  EXPECT_EQ(formatOf("application/json"), Format::json);
  EXPECT_EQ(formatOf("application/xml"), Format::xml);
  EXPECT_EQ(formatOf("text/xml"), Format::xml);
  EXPECT_EQ(formatOf("application/javascript"), Format::jsonp);
  EXPECT_EQ(formatOf("text/javascript"), Format::jsonp);
  EXPECT_EQ(formatOf("Application/JSON"), Format::json) << "a media type's letter case is free";
  EXPECT_EQ(formatOf("TEXT/XML"), Format::xml);
  // Types that carry songs, pictures or plain text, and an empty one, must give no format at all.
  for (const char* other : {"audio/mpeg", "image/png", "text/plain", "application/octet-stream", ""}) {
    EXPECT_FALSE(formatOf(other)) << other;
  }
}

// The failed login as each format carries it, and what must not be taken for one.
TEST(AnswerFormats, ReadsTheEnvelopeOfEachFormat) {
  // `read` says whether an envelope is expected. `code` is compared only when one was read, so a
  // code of nullopt beside a true `read` means an envelope without a usable code.
  struct Case {
    const char* name;
    Format format;
    std::string body;
    bool read;
    std::optional<int64_t> code;
  };
  const std::string json = R"({"subsonic-response":{"status":"failed","version":"1.16.1","error":{"code":40,"message":"x"}}})";
  // The spaces come after the key's closing quote, where the JSONP search text ends, so this form
  // is still found.
  const std::string spaced = R"({"subsonic-response": {"status": "failed", "error": {"code": 40}}})";
  // The default namespace leaves the element name unchanged, so the root still matches by its
  // plain name.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                          R"(<subsonic-response xmlns="http://subsonic.org/restapi" status="failed" version="1.16.1" )"
                          R"(type="navidrome" serverVersion="0.53.3"><error code="40" message="Wrong username or password">)"
                          R"(</error></subsonic-response>)";
  // In the entity row the declaration is skipped and "&e;" stays as written, so the code is no
  // number and the envelope is read without one. In the row with two envelopes, taking the first
  // would give status "ok" and no code instead of 40. JsonpWithoutParenthesis ends in ")" but has
  // nothing before the envelope, so it is refused.
  for (const Case& c : {
           Case{"Json", Format::json, json, true, 40},
           Case{"Xml", Format::xml, xml, true, 40},
           Case{"XmlOk", Format::xml, R"(<subsonic-response status="ok" version="1.16.1"/>)", true, std::nullopt},
           Case{"XmlCodeNotANumber", Format::xml, R"(<subsonic-response status="failed"><error code="40x"/></subsonic-response>)", true, std::nullopt},
           Case{"XmlOtherRoot", Format::xml, R"(<other status="failed"><error code="40"/></other>)", false, std::nullopt},
           Case{"XmlNestedErrorIsNotTheEnvelopes", Format::xml,
                R"(<subsonic-response status="ok"><song><error code="40"/></song></subsonic-response>)", true, std::nullopt},
           Case{"XmlBroken", Format::xml, R"(<subsonic-response status="failed"><error code="40">)", false, std::nullopt},
           Case{"XmlEntityDeclaration", Format::xml,
                R"(<!DOCTYPE r [<!ENTITY e "40">]><subsonic-response status="failed"><error code="&e;"/></subsonic-response>)", true, std::nullopt},
           Case{"Jsonp", Format::jsonp, "cb(" + json + ")", true, 40},
           Case{"JsonpWithSemicolonAndSpaces", Format::jsonp, " cb ( " + spaced + " ) ; ", true, 40},
           // A callback may hold any text, an envelope of its own included: the last one counts.
           Case{"JsonpCallbackHoldsAnEnvelope", Format::jsonp,
                R"(x({"subsonic-response":{"status":"ok"}}()" + json + ")", true, 40},
           Case{"JsonpCallbackHoldsParentheses", Format::jsonp, "a(b(c)(" + json + ")", true, 40},
           // Only the end of a long answer at hand.
           Case{"JsonpTailOnly", Format::jsonp, "(" + json + ")", true, 40},
           Case{"JsonpWithoutCall", Format::jsonp, json, false, std::nullopt},
           Case{"JsonpWithoutParenthesis", Format::jsonp, json + ")", false, std::nullopt},
           Case{"JsonpTrailingText", Format::jsonp, "cb(" + json + ")x", false, std::nullopt},
       }) {
    const auto e = readAnswer(c.format, c.body);
    // A mismatch here ends the test, leaving later rows unchecked, while a wrong code below is
    // reported and the loop goes on.
    ASSERT_EQ(e.has_value(), c.read) << c.name;
    if (e) {
      EXPECT_EQ(e->errorCode, c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavlin::subsonic
