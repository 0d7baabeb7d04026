/*
 * Decodes, checks, trims and compares text held as UTF-8 bytes. nextCodePoint is the lenient
 * reader: it moves forward even over broken input, so trimSpace can loop with it and isSpace to
 * the end. validUtf8 decodes on its own and is stricter, refusing overlong forms and surrogates
 * that nextCodePoint lets through. trimOWS, asciiLower and equalFold work on single bytes and
 * treat non-ASCII ones as ordinary text.
 */
#include "base/text.h"

namespace tavlin {

// `at` must be below s.size(), because the first byte is read unchecked. A broken sequence
// advances by one byte only, so a valid character right after it is still found.
char32_t nextCodePoint(std::string_view s, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(at);
  // The lead byte's top bits give the length: 0xe2 >> 4 is 14, so three bytes. A continuation byte
  // matches no pattern and gives 0.
  const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || at + length > s.size()) {
    ++at;
    return 0xfffd;
  }
  // The mask keeps the lead byte's payload: for three bytes 0x7f >> 3 is 0x0f.
  char32_t cp = length == 1 ? c : c & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      ++at;
      return 0xfffd;
    }
    cp = (cp << 6) | (byte(at + i) & 0x3f);
  }
  at += length;
  return cp;
}

bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t length = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Indexed by length, the smallest code point that needs that many bytes: "\xc0\xaf" decodes to
    // 0x2f, below 0x80, and is refused as overlong.
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!isSpace(nextCodePoint(s, next))) break;
    start = next;
  }
  size_t end = start;
  // `end` moves only past characters that are not space, so inner spaces stay and trailing ones
  // fall off. Text of nothing but space leaves it equal to `start`.
  for (size_t at = start; at < s.size();) {
    if (!isSpace(nextCodePoint(s, at))) end = at;
  }
  return s.substr(start, end - start);
}

namespace {
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the byte count, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace tavlin
