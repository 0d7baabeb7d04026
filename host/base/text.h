// UTF-8 text: code points and white space, shared by every place that trims what a user typed.
#pragma once

#include <string>
#include <string_view>

namespace tavlin {

// One code point of UTF-8 text at `at` (advanced past it); U+FFFD for a broken sequence.
char32_t nextCodePoint(std::string_view s, size_t& at);

// Unicode white space and line breaks: tab, line feed to carriage return, space, U+0085, and the
// space separators, line and paragraph separators.
bool isSpace(char32_t c);

// Whether `s` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points beyond U+10FFFF.
bool validUtf8(std::string_view s);

// `s` without white space at either end; broken UTF-8 counts as text, not as space.
std::string_view trimSpace(std::string_view s);

// `s` without HTTP's optional white space (spaces and tabs) at either end (RFC 9110 §5.6.3).
std::string_view trimOWS(std::string_view s);

// Protocol names (schemes, header values, media types, DNS names) compare without regard to
// ASCII letter case only; the C library's tolower would follow the process locale.
std::string asciiLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tavlin
