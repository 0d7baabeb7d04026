// A self-signed certificate for loopback TLS servers in tests.
#pragma once

#include <string>

namespace tavlin::testing {

struct Certificate {
  std::string certPem;
  std::string keyPem;
};

// An ECDSA P-256 certificate for 127.0.0.1 (subject and SAN), valid from an hour ago for a day;
// `altName` names something else instead in its SAN ("IP:10.0.0.1", "DNS:music.example").
Certificate makeSelfSignedCertificate(const std::string& altName = "IP:127.0.0.1");

}  // namespace tavlin::testing
