/*
 * Runs the installer against a local HTTPS release site and the extractor against archives written
 * on the spot. An installing test puts the archive in the site's directory first and calls
 * release() afterwards, because release() computes its digests from the file it finds there. The
 * failure cases change one part of that working setup, compare the exact message and check that
 * neither a temporary file nor a program remains. The extraction tests skip download and digests
 * and hand an open descriptor straight to extractBinary().
 */
#include "library/install.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "host_process.h"
#include "temp_dir.h"
#include "release_site.h"
#include "tls_fixture.h"

namespace tavlin::library {
namespace {

namespace fs = std::filesystem;
using tavlin::testing::TempDir;

// release() uses the digest of this text as the expected program digest, so an archive meant to
// install has to carry exactly these bytes as "navidrome".
const std::string kProgram = "#!/bin/sh\necho navidrome\n";

using Entry = tavlin::testing::ArchiveEntry;

void writeArchive(const fs::path& path, const std::vector<Entry>& entries, bool zip = false) {
  tavlin::testing::writeArchive(path.string(), entries, zip);
}

// Leftover temporary files of the installer in the engine directory.
std::vector<std::string> leftovers(const fs::path& engine) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing directory yields an empty iteration instead of an exception, so
  // an install that failed before creating the engine directory counts as having no leftovers.
  for (const auto& e : fs::directory_iterator(engine, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".download-") || name.starts_with(".executable-")) out.push_back(name);
  }
  return out;
}

// The release site fixture with `files()` to serve.
class ReleaseSite : public ::testing::Test {
 protected:
  fs::path files() const { return site_.filesDir(); }
  fs::path archivePath() const { return files() / "navidrome_0.65.0_linux_amd64.tar.gz"; }
  fs::path engine() const { return fs::path(library_.path()) / "engine" / "0.65.0"; }

  // A release whose digests are those of the archive now in place, under `prefix` on the site.
  ReleaseSource release(const std::string& prefix = "") const {
    // Call this after the archive is written: a later change to the file makes the archive digest
    // stale, and the install then fails verification.
    ReleaseSource r;
    r.baseURL = site_.baseURL(prefix);
    r.trustedRootPem = site_.certificatePem();
    r.artifacts["linux/amd64"] = {"linux_amd64.tar.gz", sha256Hex(tavlin::testing::readFileText(archivePath())),
                                  sha256Hex(kProgram)};
    return r;
  }

  // The platform is passed explicitly because release() fills in "linux/amd64" alone; with the
  // default argument the result would depend on the machine that builds the test.
  Result<std::string> run(const ReleaseSource& r, bool download = true) {
    return install(Context::background(), library_.path(), download, r, "linux/amd64");
  }

  tavlin::testing::ReleaseSiteServer site_;
  TempDir library_;
};

TEST_F(ReleaseSite, DownloadsVerifiesAndInstallsTheProgram) {
  writeArchive(archivePath(), {{"README.md", "docs"}, {"navidrome", kProgram}});
  auto path = run(release());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (engine() / "navidrome").string());
  EXPECT_EQ(tavlin::testing::readFileText(*path), kProgram);
  // Masked to the permission bits, the mode must be exactly 0700: the owner can read, write and
  // run the program, and group and others get nothing.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(engine()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(leftovers(engine()).empty());
}

TEST_F(ReleaseSite, IntactProgramNeedsNoNetwork) {
  writeArchive(archivePath(), {{"navidrome", kProgram}});
  const ReleaseSource r = release();
  ASSERT_TRUE(run(r));
  ReleaseSource offline = r;
  // A download from here cannot succeed, so both runs below pass only if the installed program is
  // accepted by its digest. The run with download allowed also shows that permission to download
  // does not force one.
  offline.baseURL = "https://127.0.0.1:1/";  // nothing listens there
  EXPECT_TRUE(run(offline, true));
  EXPECT_TRUE(run(offline, false));
}

TEST_F(ReleaseSite, ChangedProgramIsReplacedOnlyWhenDownloadIsAllowed) {
  writeArchive(archivePath(), {{"navidrome", kProgram}});
  const ReleaseSource r = release();
  ASSERT_TRUE(run(r));
  std::string damaged = kProgram;
  // The final newline becomes 'X', so the file keeps its length and mode and only a look at its
  // content can tell it from the good one.
  damaged.back() = 'X';
  std::ofstream(engine() / "navidrome", std::ios::binary | std::ios::trunc) << damaged;
  auto refused = run(r, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Navidrome 실행 파일을 확인할 수 없습니다. 음악 폴더 설정에서 다시 준비하세요.");
  ASSERT_TRUE(run(r, true));
  EXPECT_EQ(tavlin::testing::readFileText(engine() / "navidrome"), kProgram);
}

// One way for an install to fail. `prepare` writes the archive before release() hashes it, `spoil`
// alters the finished release afterwards, and `prefix` selects the route on the site. `name`
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FailureCase {
  const char* name;
  std::string prefix;
  std::function<void(const fs::path& archive)> prepare;
  std::function<void(ReleaseSource&)> spoil;
  std::string message;
};

class InstallFailure : public ReleaseSite, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, IsReportedAndLeavesNothingBehind) {
  const FailureCase& c = GetParam();
  c.prepare(archivePath());
  ReleaseSource r = release(c.prefix);
  c.spoil(r);
  auto path = run(r);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), c.message);
  // A case that is refused early may have no engine directory at all; leftovers() and the exists()
  // check both accept that.
  EXPECT_TRUE(leftovers(engine()).empty());
  EXPECT_FALSE(fs::exists(engine() / "navidrome"));
}

const auto kGoodArchive = [](const fs::path& p) { writeArchive(p, {{"navidrome", kProgram}}); };
const auto kNoChange = [](ReleaseSource&) {};
const char* const kDownloadFailed = "Navidrome 다운로드에 실패했습니다. 인터넷 연결을 확인하세요.";
const char* const kNotFound = "Navidrome 실행 파일을 찾을 수 없습니다.";

// The archive digest is taken from whatever `prepare` wrote, so the cases about odd members and
// the non-archive get past the archive check and fail during extraction. "./navidrome" and
// "bin/navidrome" are not found because the member name must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        FailureCase{"http_redirect", "http/", kGoodArchive, kNoChange, kDownloadFailed},
        FailureCase{"seventh_redirect", "redirect/7/", kGoodArchive, kNoChange, kDownloadFailed},
        FailureCase{"not_found", "", [](const fs::path&) {}, kNoChange, "Navidrome 다운로드 실패 (HTTP 404)"},
        FailureCase{"archive_digest_differs", "", kGoodArchive, [](ReleaseSource& r) { r.artifacts["linux/amd64"].archiveHash = std::string(64, 'a'); },
                    "Navidrome 다운로드 검증에 실패했습니다."},
        FailureCase{"digests_missing", "", kGoodArchive, [](ReleaseSource& r) {
                      // Empty digests give the same message as a mismatch. If a download were
                      // tried first, the dead address below would produce a different error.
                      r.artifacts["linux/amd64"] = {"linux_amd64.tar.gz", "", ""};
                      r.baseURL = "https://127.0.0.1:1/";  // refused before any download
                    },
                    "Navidrome 다운로드 검증에 실패했습니다."},
        FailureCase{"program_digest_differs", "", kGoodArchive,
                    [](ReleaseSource& r) { r.artifacts["linux/amd64"].binaryHash = std::string(64, 'b'); },
                    "Navidrome 실행 파일 검증에 실패했습니다."},
        FailureCase{"member_is_a_symlink", "", [](const fs::path& p) { writeArchive(p, {{"navidrome", "", AE_IFLNK}}); },
                    kNoChange, kNotFound},
        FailureCase{"member_is_a_directory", "", [](const fs::path& p) { writeArchive(p, {{"navidrome", "", AE_IFDIR}}); },
                    kNoChange, kNotFound},
        FailureCase{"member_in_a_folder", "", [](const fs::path& p) { writeArchive(p, {{"./navidrome", kProgram}, {"bin/navidrome", kProgram}}); },
                    kNoChange, kNotFound},
        FailureCase{"not_an_archive", "", [](const fs::path& p) { std::ofstream(p) << "not gzip at all"; }, kNoChange,
                    "archive: Unrecognized archive format"}),
    [](const auto& info) { return info.param.name; });

// Together with the "seventh_redirect" case this pins the limit: six redirects succeed, seven
// fail.
TEST_F(ReleaseSite, SixRedirectsAreFollowed) {
  writeArchive(archivePath(), {{"navidrome", kProgram}});
  auto path = run(release("redirect/6/"));
  EXPECT_TRUE(path) << path.error().message();
}

TEST_F(ReleaseSite, ArchiveSizeLimitIs64MiB) {
  // An archive of exactly the limit passes the size check (then fails as no gzip); one byte more
  // fails the check itself.
  const std::string exact(67108864, 'z');
  std::ofstream(archivePath(), std::ios::binary) << exact;
  auto atLimit = run(release());
  ASSERT_FALSE(atLimit);
  // Only the verification message is excluded here, since the text for a file that is no gzip
  // comes from the archive reader.
  EXPECT_NE(atLimit.error().message(), "Navidrome 다운로드 검증에 실패했습니다.");
  // The file is now 67108865 bytes, one over 64 * 1024 * 1024. The next release() hashes it again,
  // so the digest matches and only the size can cause the verification message.
  std::ofstream(archivePath(), std::ios::binary | std::ios::app) << 'z';
  auto over = run(release());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Navidrome 다운로드 검증에 실패했습니다.");
  EXPECT_TRUE(leftovers(engine()).empty());
}

TEST(Install, UnknownPlatformIsUnsupported) {
  TempDir library;
  auto path = install(Context::background(), library.path(), true, productionRelease(), "plan9/mips");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "이 운영체제와 CPU용 Navidrome은 지원되지 않습니다.");
}

TEST(Install, ReleaseTableHasEveryPlatformAndThisBuild) {
  const ReleaseSource& r = productionRelease();
  EXPECT_EQ(r.baseURL.substr(0, 8), "https://");
  EXPECT_FALSE(r.trustedRootPem);
  for (const char* platform : {"darwin/arm64", "darwin/amd64", "linux/amd64", "linux/arm64", "windows/amd64"}) {
    EXPECT_TRUE(r.artifacts.contains(platform)) << platform;
  }
  // install() uses buildPlatform() by default, so without this entry a plain call on this build
  // would be refused as unsupported.
  EXPECT_TRUE(r.artifacts.contains(std::string(buildPlatform())));
}

class Extract : public ::testing::Test {
 protected:
  // extractBinary() sees a descriptor and no file name, and picks the format from `member`; `zip`
  // must therefore be true exactly when `member` ends in ".exe".
  Result<std::string> extract(const std::vector<Entry>& entries, const std::string& member, bool zip = false) {
    const fs::path path = fs::path(dir_.path()) / (zip ? "a.zip" : "a.tar.gz");
    writeArchive(path, entries, zip);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    // The sink appends because the bytes may arrive in several pieces; the empty Error it returns
    // lets the copy go on.
    const Error err = extractBinary(fd, fs::file_size(path), member, [&](std::string_view bytes) {
      out.append(bytes);
      return Error();
    });
    ::close(fd);
    if (err) return fail(err);
    return out;
  }
  TempDir dir_;
};

TEST_F(Extract, FirstQualifyingEntryWins) {
  // The directory of the same name is passed over without ending the search, the first regular
  // file is taken, and the second is ignored.
  auto out = extract({{"navidrome", "", AE_IFDIR}, {"navidrome", "first"}, {"navidrome", "second"}}, "navidrome");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "first");
}

TEST_F(Extract, ZipForExeMembers) {
  auto out = extract({{"navidrome.exe", "windows program"}}, "navidrome.exe", /*zip=*/true);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "windows program");
}

TEST_F(Extract, EntryOver192MiBIsSkipped) {
  // 192 MiB is 201326592 bytes, so this entry's size is one byte over. It is skipped like an entry
  // of the wrong type, which is why the error is "not found" and not one about size.
  auto out = extract({{"navidrome", "", AE_IFREG, 201326593}}, "navidrome");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kNotFound);
}

TEST_F(Extract, SinkErrorEndsTheCopy) {
  const fs::path path = fs::path(dir_.path()) / "a.tar.gz";
  writeArchive(path, {{"navidrome", kProgram}});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const Error full = newError("disk full");
  const Error err = extractBinary(fd, fs::file_size(path), "navidrome", [&](std::string_view) { return full; });
  ::close(fd);
  // The caller must be able to recognise its own sink error in the result, so that a full disk is
  // not mistaken for a bad archive.
  EXPECT_TRUE(is(err, full));
}

}  // namespace
}  // namespace tavlin::library
