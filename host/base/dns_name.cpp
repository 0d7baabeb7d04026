/*
 * Checks dotted host names by comparing bytes, so the result does not depend on the locale.
 */
#include "base/dns_name.h"

namespace tavlin {

bool validLabels(std::string_view name, bool allowUpperCase) {
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // After a trailing dot, start equals the size and substr gives an empty label, so "a." fails
    // just as "" and "a..b" do.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (allowUpperCase && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The dot required before the suffix keeps "badexample.com" from matching "example.com".
bool hasDomainSuffix(std::string_view name, std::string_view suffix) {
  return name == suffix ||
         (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.');
}

}  // namespace tavlin
