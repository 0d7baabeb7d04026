// Errors are values: a message plus wrapped causes. Callers look for a sentinel or a typed
// payload anywhere in the chain (is / as) and never compare texts; the outermost text is what
// the user sees.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin {

class Error;

// One link of an error chain. Typed errors derive from it and are found with as<T>().
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string message() const = 0;
  virtual std::vector<Error> causes() const;  // none, unless a wrapping error says otherwise
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  std::string message() const { return value_ ? value_->message() : std::string(); }
  const ErrorValue* value() const { return value_.get(); }

  // Identity, not text: two errors are the same only when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// Defined once Error is complete: a vector of an incomplete type may not be built.
inline std::vector<Error> ErrorValue::causes() const { return {}; }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A new distinct error with a fixed text; also how sentinels are declared.
Error newError(std::string message);

// Formats `format` with "%w" replaced by the cause's text; the cause stays in the chain.
// Without "%w" the cause is kept in the chain but its text is not shown.
Error wrapf(std::string_view format, const Error& cause);

// An error with its own text whose chain holds every one of `causes` (Go's "%w ... %w").
Error wrapAll(std::string text, std::vector<Error> causes);

// The errors that are present, as one error whose text is their texts on separate lines.
// No error at all gives success; a single one is returned as it is.
Error join(std::vector<Error> errors);

// The system error for errno value `code`, as "<what>: <strerror>".
Error systemError(std::string_view what, int code);

// Whether `target` stands anywhere in the chain of `err` (depth first, like errors.Is).
bool is(const Error& err, const Error& target);

// The first link of type T in the chain of `err`, or nullptr.
const ErrorValue* findIf(const Error& err, bool (*match)(const ErrorValue&));

template <class T>
const T* as(const Error& err) {
  const ErrorValue* found =
      findIf(err, [](const ErrorValue& v) { return dynamic_cast<const T*>(&v) != nullptr; });
  return static_cast<const T*>(found);
}

// Helper to make a typed error value.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace tavlin
