/*
 * Checks parseRfc3339 from both sides: different spellings that must give an exact instant, and
 * near misses that must give none. The expected instants are built from chrono calendar dates,
 * independently of the parser.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

using namespace std::chrono;

TEST(Rfc3339, NamesTheSameInstantWhateverTheOffset) {
  const auto utc = sys_days(2027y / January / 10) + 0h;
  struct Case {
    const char* text;
    system_clock::time_point instant;
  };
  // 09:00 at +09:00 and 18:30 the day before at -05:30 both come to midnight UTC. The later rows
  // cover fractions down to one nanosecond, a leap day, an instant before the epoch and a date
  // close to the clock's upper end.
  const Case cases[] = {
      {"2027-01-10T00:00:00Z", utc},
      {"2027-01-10t00:00:00z", utc},
      {"2027-01-10 00:00:00Z", utc},
      {"2027-01-10T09:00:00+09:00", utc},
      {"2027-01-09T18:30:00-05:30", utc},
      {"2027-01-10T00:00:00+00:00", utc},
      {"2027-01-10T00:00:00-00:00", utc},
      {"2027-01-10T00:00:00.25Z", utc + 250ms},
      {"2027-01-10T09:00:00.000000001+09:00", utc + 1ns},
      {"2024-02-29T23:59:59Z", sys_days(2024y / February / 29) + 23h + 59min + 59s},
      {"1969-12-31T23:59:59Z", system_clock::time_point{} - 1s},
      {"2200-01-01T00:00:00.999999999Z", sys_days(2200y / January / 1) + 999999999ns},
  };
  for (const Case& c : cases) {
    const auto parsed = parseRfc3339(c.text);
    // ASSERT leaves the test here, so an empty result is never dereferenced below.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
}

TEST(Rfc3339, RefusesAnythingElse) {
  // The rows go from missing or misshapen parts over surrounding text to impossible dates, times
  // and offsets. "+027" has a sign where a digit must stand, which a general number parser would
  // accept, and "\xef\xbc\xba" is a full-width Z, not the ASCII letter.
  for (const char* text : {"", "2027-01-10", "2027-01-10T00:00:00", "2027-01-10T00:00Z", "2027-1-10T00:00:00Z",
                           "2027-01-10T00:00:00+0900", "2027-01-10T00:00:00+09", "2027-01-10T00:00:00.Z",
                           "2027-01-10T00:00:00Z ", " 2027-01-10T00:00:00Z", "2027-01-10T00:00:00Zjunk",
                           "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-00-01T00:00:00Z", "2027-01-32T00:00:00Z",
                           "2027-01-10T24:00:00Z", "2027-01-10T00:60:00Z", "2027-01-10T00:00:60Z",
                           "2027-01-10T00:00:00+24:00", "2027-01-10T00:00:00+09:60", "2027-01-10X00:00:00Z",
                           "+027-01-10T00:00:00Z", "2027-01-10T00:00:00\xef\xbc\xba",
                           // Beyond what the clock holds; a CA's answer must not overflow it.
                           "5027-01-10T09:00:00.123456789+09:00", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace tavlin
