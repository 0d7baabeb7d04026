/*
 * Reads an RFC 3339 timestamp strictly from left to right and turns it into a system_clock
 * instant. The two helpers share the cursor `at` and move it only on success, and parseRfc3339
 * gives up at the first mismatch. Once the whole text is consumed, the date and time fields are
 * checked for range and combined with the offset in whole seconds. The fraction is added last,
 * after the result is known to fit the clock.
 */
#include "base/time_text.h"

namespace tavlin {
namespace {

// `count` decimal digits at `at` (advanced past them).
std::optional<int> digits(std::string_view text, size_t& at, size_t count) {
  // `at` never passes the end of the text, so this unsigned subtraction cannot wrap.
  if (text.size() - at < count) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, size_t& at, char wanted) {
  if (at >= text.size() || text[at] != wanted) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  using namespace std::chrono;
  size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    const size_t first = at;
    // The first digit counts 100,000,000 ns, so ".25" adds 200,000,000 + 50,000,000, or 250 ms.
    // After nine digits the scale is 0: further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto offsetHours = digits(text, at, 2);
    if (!offsetHours || !expect(text, at, ':')) return std::nullopt;
    const auto offsetMinutes = digits(text, at, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // "-05:30" becomes -(5 * 60 + 30) = -330 minutes; subtracting it below moves 18:30 forward to
    // 24:00 UTC.
    offset = minutes(sign * (*offsetHours * 60 + *offsetMinutes));
  } else {
    return std::nullopt;
  }
  // Text left after the offset, even a single space, makes the whole timestamp invalid.
  if (at != text.size()) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() knows month lengths and leap years, so February 29 passes in 2024 but not in 2027.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The local time minus its offset is the instant in UTC, counted in seconds first: the clock's
  // nanoseconds hold only the years 1678 to 2261, and a date outside them is no time it can name.
  const sys_seconds instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
  // The limits are rounded inwards and drawn in by one more second, which leaves room for the
  // fraction added at the end.
  const auto earliest = ceil<seconds>(system_clock::time_point::min()) + seconds(1);
  const auto latest = floor<seconds>(system_clock::time_point::max()) - seconds(1);
  // Both sides count whole seconds; comparing in the clock's nanoseconds could overflow for the
  // very dates this has to refuse.
  if (instant.time_since_epoch() < earliest.time_since_epoch() || instant.time_since_epoch() > latest.time_since_epoch()) {
    return std::nullopt;
  }
  // Converting to the clock's finer unit is sound only after the range check above.
  return time_point_cast<system_clock::duration>(instant) + duration_cast<system_clock::duration>(fraction);
}

}  // namespace tavlin
