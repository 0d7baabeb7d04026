/*
 * Makes sure the Navidrome program with the expected digest is in the engine directory and returns
 * its path. install hashes the program already there and stops if it matches. Otherwise it
 * downloads the archive to a temporary file, hashing as it writes, then has extractBinary pass one
 * member through libarchive into a second temporary file, hashed the same way. Only when both
 * digests match is that file renamed to its final path. Temporary files clean up after themselves,
 * so an early return needs no extra steps.
 */
#include "library/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "library/archive_api.h"
#include "net/http_client.h"
#include "privatefs/dir.h"

namespace tavlin::library {
namespace {

constexpr uint64_t kMaxArchive = 67108864;   // 64 MiB
// Largest size an entry may declare, itself included. Readers are given this plus one byte.
constexpr uint64_t kMaxProgram = 201326592;  // 192 MiB
constexpr auto kDownloadLimit = std::chrono::seconds(120);
constexpr int kMaxRedirects = 6;

const char* const kUnsupported = "이 운영체제와 CPU용 Navidrome은 지원되지 않습니다.";
const char* const kCannotVerify = "Navidrome 실행 파일을 확인할 수 없습니다. 음악 폴더 설정에서 다시 준비하세요.";
const char* const kDownloadFailed = "Navidrome 다운로드에 실패했습니다. 인터넷 연결을 확인하세요.";
const char* const kArchiveMismatch = "Navidrome 다운로드 검증에 실패했습니다.";
const char* const kProgramMismatch = "Navidrome 실행 파일 검증에 실패했습니다.";
const char* const kNotFound = "Navidrome 실행 파일을 찾을 수 없습니다.";

// The digest of the first `limit` bytes of the file, or none when it cannot be read.
std::optional<std::string> fileDigest(const std::string& path, uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Sha256 digest;
  char buf[65536];
  uint64_t total = 0;
  while (total < limit) {
    // The last read shrinks to what the limit leaves: with a limit of 70000, the first read asks
    // for up to 65536 bytes and, if filled, the next for 4464.
    const ssize_t n = ::read(fd.get(), buf, std::min<uint64_t>(sizeof buf, limit - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  return digest.finishHex();
}

// A new private file in `dir` named `prefix` + a random part; removed again unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& dir, const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto random = randomBytes(8);
      if (!random) return fail(random.error());
      TempFile t;
      t.path_ = joinPath(dir, prefix + hexLower(*random));
      // Mode 0600 keeps other users out while the file fills; install makes the program executable
      // just before the rename.
      t.fd_.reset(::open(t.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (t.fd_) return t;
      if (errno != EEXIST) return fail(systemError("create " + t.path_, errno));
    }
    return fail(newError("create temporary file in " + dir + ": too many collisions"));
  }
  TempFile() = default;
  // The exchange leaves the source with an empty path. Otherwise its destructor would unlink the
  // file that now belongs to the new object.
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, "")), fd_(std::move(other.fd_)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Error close() {
    // The descriptor is released first, so the destructor does not close it a second time.
    if (::close(fd_.release()) != 0) return systemError("close " + path_, errno);
    return Error();
  }
  // Renames the file onto `target`; from then on it is no longer removed.
  Error moveTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return systemError("rename " + target, errno);
    path_.clear();
    return Error();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Carries the table because archive_read_free is reached only through it.
struct ArchiveDeleter {
  const ArchiveApi* api;
  void operator()(archive* a) const { api->read_free(a); }
};

Error archiveError(const ArchiveApi& api, archive* a) {
  const char* text = api.error_string(a);
  // The text may be null, and building a std::string from null is undefined.
  return newError(std::string("archive: ") + (text != nullptr ? text : "read error"));
}

// Copies at most `limit` bytes of the current entry to the sink.
Error copyEntry(const ArchiveApi& api, archive* a, uint64_t limit, const ByteSink& sink) {
  char buf[65536];
  uint64_t total = 0;
  while (total < limit) {
    const la_ssize_t n = api.read_data(a, buf, std::min<uint64_t>(sizeof buf, limit - total));
    if (n < 0) return archiveError(api, a);
    // Zero marks the end of the entry. Stopping at the limit also returns success, so the caller
    // must notice a cut-off entry itself; install does so through the digest.
    if (n == 0) return Error();
    if (Error err = sink(std::string_view(buf, static_cast<size_t>(n)))) return err;
    total += static_cast<uint64_t>(n);
  }
  return Error();
}

}  // namespace

std::string_view buildPlatform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux/amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux/arm64";
#else
  return "unsupported";
#endif
}

Error extractBinary(int archiveFd, uint64_t archiveSize, std::string_view member, const ByteSink& sink) {
  auto loaded = archiveApi();
  if (!loaded) return loaded.error();
  const ArchiveApi& api = **loaded;
  // The member's name selects the format: install asks for navidrome.exe in a .zip and for
  // navidrome in anything else.
  const bool zip = member.ends_with(".exe");
  std::unique_ptr<archive, ArchiveDeleter> a(api.read_new(), ArchiveDeleter{&api});
  if (zip) {
    api.support_format_zip_seekable(a.get());
  } else {
    api.support_filter_gzip(a.get());
    api.support_format_tar(a.get());
  }
  // Writing the download left the offset at the end of the file, and libarchive reads from the
  // current offset.
  if (::lseek(archiveFd, 0, SEEK_SET) != 0) return systemError("seek archive", errno);
  if (api.open_fd(a.get(), archiveFd, 65536) != ARCHIVE_OK) return archiveError(api, a.get());
  (void)archiveSize;  // the reader finds the end itself; the size bounds what was written

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = api.next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the entry can still be used; other codes end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(api, a.get());
    const char* name = api.entry_pathname(entry);
    // A hard link in a tar can report itself as a regular file, so both link fields are checked as
    // well as the type.
    const bool regular = api.entry_filetype(entry) == AE_IFREG && api.entry_hardlink(entry) == nullptr &&
                         api.entry_symlink(entry) == nullptr;
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    const bool sized = api.entry_size_is_set(entry) && api.entry_size(entry) >= 0 &&
                       static_cast<uint64_t>(api.entry_size(entry)) <= kMaxProgram;
    // The name must match in full, so ./navidrome is passed over, as is a matching name that is a
    // link or too large. The first suitable entry decides.
    if (name != nullptr && member == name && regular && sized) return copyEntry(api, a.get(), kMaxProgram + 1, sink);
  }
  return newError(kNotFound);
}

Result<std::string> install(const Context& context, const std::string& libraryDir, bool download,
                            const ReleaseSource& release, std::string_view platform) {
  const auto found = release.artifacts.find(std::string(platform));
  if (found == release.artifacts.end()) return fail(newError(kUnsupported));
  const Artifact& artifact = found->second;
  const std::string engineDir = joinPath(joinPath(libraryDir, "engine"), kNavidromeVersion);
  const std::string member = artifact.file.ends_with(".zip") ? "navidrome.exe" : "navidrome";
  const std::string programPath = joinPath(engineDir, member);

  // An empty expected digest accepts nothing. The extra byte in the limit gives an oversized file
  // a digest over 201326593 bytes, more than any permitted program has.
  if (auto installed = fileDigest(programPath, kMaxProgram + 1); installed && !artifact.binaryHash.empty() &&
                                                                  *installed == artifact.binaryHash) {
    return programPath;
  }
  if (!download) return fail(newError(kCannotVerify));

  // Without a digest nothing downloaded could be verified: refuse before fetching anything.
  if (artifact.archiveHash.empty() || artifact.binaryHash.empty()) return fail(newError(kArchiveMismatch));
  if (Error err = privatefs::EnsureDir(engineDir)) return fail(err);
  auto archiveFile = TempFile::create(engineDir, ".download-");
  if (!archiveFile) return fail(archiveFile.error());

  // Written to disk and hashed as the bytes arrive: memory stays at one buffer.
  Sha256 archiveDigest;
  uint64_t received = 0;
  Error writeError;
  net::ClientRequest request;
  request.url = release.baseURL + "releases/download/v" + std::string(kNavidromeVersion) + "/navidrome_" +
                std::string(kNavidromeVersion) + "_" + artifact.file;
  net::ClientOptions options;
  options.timeout = kDownloadLimit;
  options.maxRedirects = kMaxRedirects;
  options.httpsOnlyRedirects = true;
  // With one byte of room above the limit, a body of exactly 67108864 bytes stays distinguishable
  // from a longer one.
  options.reader.maxBodyBytes = kMaxArchive + 1;
  options.pinnedRootPem = release.trustedRootPem;
  options.reader.onBody = [&](std::string_view chunk) {
    // Kept outside the callback so that a failed disk write can be told from a network error after
    // fetch returns.
    writeError = writeAll(archiveFile->fd(), chunk, archiveFile->path());
    if (writeError) return false;
    archiveDigest.update(chunk);
    received += chunk.size();
    return true;
  };
  auto answer = net::fetch(context, request, options);
  // Cancellation is returned unwrapped, ahead of the download message, so callers can still
  // recognise it.
  if (!answer && isCancellation(answer.error())) return fail(answer.error());
  if (!answer && !writeError) return fail(wrapf(kDownloadFailed, answer.error()));
  if (answer && answer->status != 200) {
    return fail(newError("Navidrome 다운로드 실패 (HTTP " + std::to_string(answer->status) + ")"));
  }
  // The order matters: after a failed write the answer may hold an error, and testing writeError
  // first keeps answer from being dereferenced.
  if (writeError || answer->bodyTruncated || received > kMaxArchive || artifact.archiveHash.empty() ||
      archiveDigest.finishHex() != artifact.archiveHash) {
    return fail(newError(kArchiveMismatch));
  }

  auto programFile = TempFile::create(engineDir, ".executable-");
  if (!programFile) return fail(programFile.error());
  Sha256 programDigest;
  if (Error err = extractBinary(archiveFile->fd(), received, member, [&](std::string_view bytes) {
        if (Error e = writeAll(programFile->fd(), bytes, programFile->path())) return e;
        programDigest.update(bytes);
        return Error();
      })) {
    return fail(err);
  }
  if (artifact.binaryHash.empty() || programDigest.finishHex() != artifact.binaryHash) {
    return fail(newError(kProgramMismatch));
  }
  // Mode first, then close, then rename: the program is already executable when it appears under
  // its final name, and Linux refuses to run a file still open for writing.
  if (::fchmod(programFile->fd(), 0700) != 0) return fail(systemError("chmod " + programFile->path(), errno));
  if (Error err = programFile->close()) return fail(err);
  // Both names are in engineDir, so the rename replaces an old program in one step and nobody sees
  // a half-written one.
  if (Error err = programFile->moveTo(programPath)) return fail(err);
  return programPath;
}

}  // namespace tavlin::library
