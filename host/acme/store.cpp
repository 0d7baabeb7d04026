/*
 * Keeps accounts and certificates as JSON files in one private directory. Reads take no lock and
 * rely on each file being replaced as a whole; both save methods hold the lock file while they
 * write. A damaged account file is an error, whereas a damaged certificate file counts as missing,
 * because a certificate can simply be obtained again.
 */
#include "acme/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "privatefs/dir.h"

namespace tavlin::acme {
namespace {

constexpr size_t kMaxStoredBytes = 256 * 1024;

// Only ENOENT counts as absent. With any other failure, such as a denied search, the file is taken
// to exist, so that account goes on to read it instead of putting a new key in its place.
bool absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// The returned descriptor is the lock: it must stay alive until the write is done, and closing it
// releases the lock. The call waits without a time limit. flock belongs to the open file, so a
// second call while the first descriptor is held blocks even within one process.
Result<UniqueFd> CertificateStore::lockForWriting() {
  if (Error err = privatefs::EnsureDir(dir_)) return fail(err);
  auto fd = openRegularFile(joinPath(dir_, ".lock"), O_RDWR | O_CREAT);
  if (!fd) return fail(fd.error());
  if (::flock(fd->get(), LOCK_EX) != 0) return fail(systemError("lock certificates", errno));
  return fd;
}

// Hashing turns a URL with slashes into a plain file name of fixed length, and the same URL leads
// to the same file each time.
std::string CertificateStore::accountFile(const std::string& directoryURL) const {
  return "account-" + sha256Hex(directoryURL).substr(0, 16) + ".json";
}

// The allowed characters include no slash and no capitals, and a leading dot is refused, so
// "example.com" gives "example.com.json" while "../x" is an error. The empty test comes first
// because front() needs a character.
Result<std::string> CertificateStore::certificateFile(const Identifier& id) const {
  // Names are validated identities; anything else must not become a path.
  if (id.value.empty() || id.value.size() > 253 || id.value.front() == '.' ||
      id.value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:") != std::string::npos) {
    return fail(newError("acme: no file name for " + id.value));
  }
  return id.value + ".json";
}

Result<StoredAccount> CertificateStore::account(const std::string& directoryURL) {
  if (Error err = privatefs::EnsureDir(dir_)) return fail(err);
  const std::string path = joinPath(dir_, accountFile(directoryURL));
  if (!absent(path)) {
    auto text = readFile(path, kMaxStoredBytes);
    if (!text) return fail(text.error());
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) return fail(newError("acme: the stored account is unreadable"));
    auto key = EcKey::fromPem(memberString(*parsed, "key").value_or(""));
    if (!key) return fail(wrapf("acme: the stored account is unreadable: %w", key.error()));
    return StoredAccount{std::move(*key), memberString(*parsed, "url").value_or("")};
  }
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  StoredAccount fresh{std::move(*key), ""};
  // The key is stored before the caller sees it, with an empty URL, so an interruption during
  // registration leaves the same key for the next try. saveAccountURL takes the lock itself; it
  // must not be held here.
  if (Error err = saveAccountURL(directoryURL, fresh)) return fail(err);
  return fresh;
}

// Rewrites the whole file, so `account` must carry the key as well as the new URL. The "directory"
// member is not read back by account.
Error CertificateStore::saveAccountURL(const std::string& directoryURL, const StoredAccount& account) {
  auto lock = lockForWriting();
  if (!lock) return lock.error();
  Json j = Json::object();
  j["directory"] = directoryURL;
  j["url"] = account.url;
  j["key"] = account.key.privatePem();
  return writeFileAtomic(dir_, accountFile(directoryURL), j.dump(), {.tempPattern = ".account-*.tmp", .sync = true});
}

// An error means that the name was refused or the directory or file could not be read; an empty
// optional means that a certificate has to be obtained.
Result<std::optional<StoredCertificate>> CertificateStore::load(const Identifier& id) {
  auto file = certificateFile(id);
  if (!file) return fail(file.error());
  if (Error err = privatefs::EnsureDir(dir_)) return fail(err);
  const std::string path = joinPath(dir_, *file);
  if (absent(path)) return std::optional<StoredCertificate>();
  auto text = readFile(path, kMaxStoredBytes);
  if (!text) return fail(text.error());
  // A file that does not hold an agreeing pair is as good as none: a new one is obtained.
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return std::optional<StoredCertificate>();
  auto key = EcKey::fromPem(memberString(*parsed, "key").value_or(""));
  if (!key) return std::optional<StoredCertificate>();
  auto checked = checkChain(memberString(*parsed, "chain").value_or(""), id, *key);
  if (!checked) return std::optional<StoredCertificate>();
  return std::optional<StoredCertificate>(StoredCertificate{std::move(*checked), std::move(*key)});
}

// The name is checked before the lock is taken, so a refused one touches no file. Key and chain go
// into a single write, which is what keeps them a pair.
Error CertificateStore::save(const Identifier& id, const Obtained& obtained) {
  auto file = certificateFile(id);
  if (!file) return file.error();
  auto lock = lockForWriting();
  if (!lock) return lock.error();
  Json j = Json::object();
  j["name"] = id.value;
  j["key"] = obtained.keyPem;
  j["chain"] = obtained.certificate.chainPem;
  return writeFileAtomic(dir_, *file, j.dump(), {.tempPattern = ".certificate-*.tmp", .sync = true});
}

}  // namespace tavlin::acme
