/*
 * Builds error chains and searches them. The factories put a private ErrorValue subclass behind
 * the shared pointer of an Error, and the searches see these classes only through causes(), so a
 * wrapping class must override that method for its causes to be found.
 */
#include "base/error.h"

#include <cstring>

namespace tavlin {
namespace {

class TextError final : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorValue {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override { return {cause_}; }

 private:
  std::string text_;
  Error cause_;
};

class ManyCausesError final : public ErrorValue {
 public:
  ManyCausesError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string message() const override {
    std::string text;
    for (const Error& e : errors_) {
      if (!text.empty()) text += '\n';
      text += e.message();
    }
    return text;
  }
  std::vector<Error> causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

}  // namespace

Error newError(std::string message) { return makeError<TextError>(std::move(message)); }

Error wrapf(std::string_view format, const Error& cause) {
  std::string text;
  // Only the first "%w" is replaced and the cause's text is not scanned again: "a: %w" around
  // "x%w" gives "a: x%w".
  const size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    text = format;
  } else {
    text.append(format.substr(0, at));
    text += cause.message();
    text.append(format.substr(at + 2));
  }
  return makeError<WrappedError>(std::move(text), cause);
}

Error wrapAll(std::string text, std::vector<Error> causes) {
  return makeError<ManyCausesError>(std::move(text), std::move(causes));
}

Error join(std::vector<Error> errors) {
  // Empty errors go first so that the size tests count real failures. A single survivor keeps its
  // identity, so == still recognises it.
  std::erase_if(errors, [](const Error& e) { return !e; });
  if (errors.empty()) return Error();
  if (errors.size() == 1) return errors.front();
  return makeError<JoinedError>(std::move(errors));
}

Error systemError(std::string_view what, int code) {
  char buf[256];
  // This strerror_r returns the text, which need not lie in buf, so the returned pointer is the
  // one to use.
  const char* text = strerror_r(code, buf, sizeof buf);
  return newError(std::string(what) + ": " + text);
}

const ErrorValue* findIf(const Error& err, bool (*match)(const ErrorValue&)) {
  const ErrorValue* value = err.value();
  if (value == nullptr) return nullptr;
  if (match(*value)) return value;
  // The wrapping classes here return a copy of their list, yet a found link outlives the loop
  // because the chain under err shares ownership of it. The pointer must not be used once that
  // chain is gone.
  for (const Error& cause : value->causes()) {
    if (const ErrorValue* found = findIf(cause, match)) return found;
  }
  return nullptr;
}

bool is(const Error& err, const Error& target) {
  // Two empty errors are equal under ==, so without this test success would match an empty target.
  if (!err || !target) return false;
  if (err == target) return true;
  for (const Error& cause : err.value()->causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

}  // namespace tavlin
