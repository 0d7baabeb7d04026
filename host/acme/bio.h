// OpenSSL's BIOs, released with their owner.
#pragma once

#include <openssl/bio.h>

#include <memory>

namespace tavlin::acme {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace tavlin::acme
