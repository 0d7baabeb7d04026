/*
 * Draws random bytes from the kernel and turns bytes into hexadecimal, unpadded URL-safe base64
 * and SHA-256 text, using OpenSSL's EVP functions. The base64 pair translates between the standard
 * alphabet that OpenSSL speaks and the URL-safe one, and strips or restores the padding. sha256Hex
 * is a one-shot use of Sha256, whose context is set up on construction, fed by update and reset by
 * finishHex, so one object can compute several digests in turn.
 */
#include "base/random.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

namespace tavlin {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `filled` until the buffer is full.
  while (filled < n) {
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read random source", errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 32 input bytes need 4 * 11 +
  // 1 = 45, and `n` is then 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
  const Error invalid = newError("illegal base64 data");
  // A single character left over carries only six bits, too few for a byte.
  if (text.size() % 4 == 1) return fail(invalid);
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      standard += c;
    } else if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else {
      return fail(invalid);
    }
  }
  // 43 characters give 4 - 3 = 1; a multiple of four gives 4, which the outer remainder turns into
  // 0.
  const size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return fail(invalid);
  // EVP_DecodeBlock counts padding as decoded zero bytes: 43 characters padded to 44 give 33, less
  // 1 is 32.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()); }

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  // A finalized context takes no more data until it is initialized again.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace tavlin
