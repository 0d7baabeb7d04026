// A self-signed certificate for loopback TLS servers in tests.
#pragma once

#include <string>

namespace tavlin::testing {

struct Certificate {
  std::string certPem;
  std::string keyPem;
};

// An ECDSA P-256 certificate for 127.0.0.1 (subject and SAN), valid from an hour ago for a day.
Certificate makeSelfSignedCertificate();

}  // namespace tavlin::testing
