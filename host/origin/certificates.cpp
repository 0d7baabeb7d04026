/*
 * Keeps the origin's current certificate behind a mutex and builds the TLS callback that picks a
 * certificate for each ClientHello. A certificate put in place by install or set is seen by the
 * next hello, because the callback calls get every time instead of keeping a pointer.
 */
#include "origin/certificates.h"

#include "base/text.h"

namespace tavlin::origin {

Error LiveCertificate::install(const acme::StoredCertificate& stored) {
  auto certificate = net::TlsCertificate::fromPem(stored.certificate.chainPem, stored.key.privatePem());
  // A PEM that does not parse returns here, before set, so the previous certificate stays in
  // service.
  if (!certificate) return certificate.error();
  set(std::move(*certificate));
  return Error();
}

void LiveCertificate::set(std::shared_ptr<const net::TlsCertificate> certificate) {
  std::lock_guard lock(mu_);
  current_ = std::move(certificate);
}

std::shared_ptr<const net::TlsCertificate> LiveCertificate::get() const {
  std::lock_guard lock(mu_);
  // Copies the shared_ptr under the lock, so a handshake keeps its certificate alive while set
  // replaces it.
  return current_;
}

net::TlsOptions originTls(std::string name, const LiveCertificate& live, const acme::ChallengeResponder* responder) {
  net::TlsOptions options;
  // Holds `live` by reference and `responder` by pointer; both must outlive the returned options.
  options.select = [name = std::move(name), &live, responder](const net::TlsHello& hello) -> std::optional<net::TlsChoice> {
    if (hello.protocols.size() == 1 && hello.protocols.front() == acme::kAcmeTlsProtocol) {
      if (responder == nullptr) return std::nullopt;
      const auto credential = responder->forHello(hello.serverName, {hello.protocols.front()});
      if (!credential) return std::nullopt;
      auto certificate = std::make_shared<net::TlsCertificate>();
      certificate->leaf = credential->certificate;
      // The key stays owned by the credential's copy held in the deleter.
      certificate->key = std::shared_ptr<EVP_PKEY>(credential->key.get(), [key = credential->key](EVP_PKEY*) {});
      return net::TlsChoice{.certificate = std::move(certificate), .handshakeOnly = true};
    }
    if (!hello.serverName.empty() && !equalFold(hello.serverName, name)) return std::nullopt;
    auto certificate = live.get();
    if (!certificate) return std::nullopt;
    return net::TlsChoice{.certificate = std::move(certificate)};
  };
  return options;
}

}  // namespace tavlin::origin
