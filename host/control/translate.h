// Localisation of the host's messages. Every message is written in Korean; a request gets it
// in its own language: Korean unchanged, English through the table and a few composition
// rules, five further languages through the English text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tavlin::control {

class MessageCatalog {
 public:
  // The catalogue with the translations embedded in the program.
  static Result<MessageCatalog> load();
  // The catalogue with the given language table (the form of messages_i18n.json).
  static Result<MessageCatalog> parse(std::string_view i18nJson);

  // The English text of a Korean message, or the message itself when no rule applies.
  std::string translateToEnglish(std::string_view message) const;
  // `message` in `language` ("ko", "en", "ja", …; none keeps Korean).
  std::string localize(const std::optional<std::string>& language, std::string_view message) const;

 private:
  struct Patterns;
  std::unordered_map<std::string, std::string> english_;
  std::map<std::string, std::unordered_map<std::string, std::string>> languages_;
  std::shared_ptr<const Patterns> patterns_;
};

// The rest of a guide message, with the cleanup terms in English.
std::string translateCleanupDetail(std::string_view detail);

// The language an Accept-Language value asks for: one of de, en, es, fr, ja, ko, pt; "en" for
// any other; none when the header is absent or empty.
std::optional<std::string> requestLang(const std::optional<std::string>& acceptLanguage);

}  // namespace tavlin::control
