// What persists under "certificates": the account key and URL per CA, and per name one file
// holding the certificate's key and chain together, replaced atomically, so that a crash at any
// moment leaves the old pair or the new pair and never a key beside another key's chain. A lock
// file keeps two processes from writing at once.
#pragma once

#include <optional>
#include <string>

#include "acme/certificate.h"
#include "acme/order.h"
#include "base/unique_fd.h"

namespace tavlin::acme {

struct StoredAccount {
  EcKey key;
  std::string url;  // empty until registered
};

struct StoredCertificate {
  IssuedCertificate certificate;
  EcKey key;
};

class CertificateStore {
 public:
  // `dir` is the private "certificates" directory: made with mode 0700 when missing, refused
  // when it is not this account's or not private.
  explicit CertificateStore(std::string dir) : dir_(std::move(dir)) {}

  // The account for `directoryURL`, made (and kept) when there is none yet.
  Result<StoredAccount> account(const std::string& directoryURL);
  Error saveAccountURL(const std::string& directoryURL, const StoredAccount& account);

  // The stored certificate for `id`, when one is there and its key, name and chain agree.
  Result<std::optional<StoredCertificate>> load(const Identifier& id);
  Error save(const Identifier& id, const Obtained& obtained);

 private:
  // Held while files are written; released on every way out.
  Result<UniqueFd> lockForWriting();
  std::string accountFile(const std::string& directoryURL) const;
  Result<std::string> certificateFile(const Identifier& id) const;

  const std::string dir_;
};

}  // namespace tavlin::acme
