// Secure randomness and the encodings the host's secrets and digests use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavlin {

// `n` bytes from the kernel's cryptographic random source.
Result<std::string> randomBytes(size_t n);

std::string hexLower(std::string_view bytes);

// Unpadded URL-safe base64 (RFC 4648 section 5 without "=").
std::string base64UrlEncode(std::string_view bytes);
// Refuses padding, characters outside the URL-safe alphabet and impossible lengths.
Result<std::string> base64UrlDecode(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// SHA-256 over bytes that stream past.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far as 64 lower-case hexadecimal characters; starts afresh.
  std::string finishHex();

 private:
  void* context_;  // EVP_MD_CTX
};

}  // namespace tavlin
