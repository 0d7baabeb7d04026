/*
 * Keeps header fields as a list in the order they were added, scanned from the front with letter
 * case ignored, and builds plain-text answers on top of it.
 */
#include "net/http.h"

#include <strings.h>

#include <algorithm>

namespace tavlin::net {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // Equal sizes come first: views need not end in a NUL, and a mere prefix must not match.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  const auto value = find(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

size_t Headers::lineBytes() const {
  size_t bytes = 0;
  // The 4 is ": " plus "\r\n": Host with value abc counts 4 + 3 + 4 = 11.
  for (const auto& [name, value] : fields_) bytes += name.size() + value.size() + 4;
  return bytes;
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  // `name` must not view a stored field, as it is copied only after this.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

HttpResponse textResponse(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

}  // namespace tavlin::net
