/*
 * Reads ACME problem documents into typed values and classifies failures by them. parseProblem
 * starts from an HTTP body and problemFromJson from parsed JSON; both require an object with a
 * string "type" and tolerate the other members being absent. InboundValidationFailed then searches
 * an error chain for such values, using the resource attached to a failed authorization.
 */
#include "acme/problem.h"

namespace tavlin::acme {
namespace {

std::string stringMember(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string Problem::shortType() const {
  return type.starts_with(kErrorPrefix) ? type.substr(std::string_view(kErrorPrefix).size()) : type;
}

std::string Problem::message() const {
  std::string text = "acme: " + (type.empty() ? std::string("problem") : shortType());
  if (!detail.empty()) text += ": " + detail;
  for (const Sub& sub : subproblems) text += "; " + sub.type + ": " + sub.detail;
  return text;
}

std::optional<Problem> problemFromJson(const Json& error) {
  if (!error.is_object() || !error.contains("type") || !error["type"].is_string()) return std::nullopt;
  Problem p;
  p.type = stringMember(error, "type");
  p.detail = stringMember(error, "detail");
  // A missing or non-integer status leaves the default 0.
  if (const auto status = error.find("status"); status != error.end() && status->is_number_integer()) {
    p.status = status->get<int>();
  }
  if (const auto subs = error.find("subproblems"); subs != error.end() && subs->is_array()) {
    for (const Json& sub : *subs) {
      if (sub.is_object()) p.subproblems.push_back({stringMember(sub, "type"), stringMember(sub, "detail")});
    }
  }
  return p;
}

std::optional<Problem> parseProblem(int status, std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return std::nullopt;
  auto p = problemFromJson(*parsed);
  // The HTTP status replaces the one the body states.
  if (p) p->status = status;
  return p;
}

bool InboundValidationFailed(const Error& err) {
  const auto* found = findIf(err, [](const ErrorValue& v) {
    const auto* p = dynamic_cast<const Problem*>(&v);
    if (p == nullptr) return false;
    if (p->is("tls") || p->is("connection") || p->is("incorrectResponse")) return true;
    // The type alone is not enough here: an unauthorized problem without an attached
    // authorization, for instance one read straight from an answer's body, gives false.
    if (!p->is("unauthorized") || !p->resource.is_object()) return false;
    const auto challenges = p->resource.find("challenges");
    if (challenges == p->resource.end() || !challenges->is_array()) return false;
    for (const Json& c : *challenges) {
      if (c.is_object() && stringMember(c, "type") == "tls-alpn-01" && stringMember(c, "status") == "invalid") return true;
    }
    return false;
  });
  return found != nullptr;
}

}  // namespace tavlin::acme
