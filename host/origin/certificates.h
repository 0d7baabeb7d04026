// Which certificate a TLS connection to the origin gets: the tls-alpn-01 challenge certificate
// for a validation, else the live certificate of the served name, which a renewal replaces
// while connections come and go.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "acme/responder.h"
#include "acme/store.h"
#include "net/tls.h"

namespace tavlin::origin {

class LiveCertificate {
 public:
  Error install(const acme::StoredCertificate& stored);
  void set(std::shared_ptr<const net::TlsCertificate> certificate);
  std::shared_ptr<const net::TlsCertificate> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const net::TlsCertificate> current_;
};

// A ClientHello offering exactly "acme-tls/1" is a validation: it gets the responder's challenge
// certificate or no handshake. Anyone else gets the live certificate when it names `name` or
// names nothing (a phone dialling a bare address); other names get no handshake.
net::TlsOptions originTls(std::string name, const LiveCertificate& live, const acme::ChallengeResponder* responder);

}  // namespace tavlin::origin
