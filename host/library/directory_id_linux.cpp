// Linux: statx for the inode and birth time, FS_IOC_GETVERSION for the generation (0 where the
// file system has none), and the volume's UUID from /dev/disk/by-uuid, else the device number.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "library/directory_id.h"
#include "base/text.h"

namespace tavlin::library {
namespace {

std::string hex(uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

// The UUID of the block device `device`, as listed under /dev/disk/by-uuid; lower-case, no dashes.
std::optional<std::string> volumeUUID(dev_t device) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) continue;
    std::string uuid = entry.path().filename().string();
    std::erase(uuid, '-');
    uuid = asciiLower(uuid);
    if (uuid.empty() || uuid.find_first_not_of('0') == std::string::npos) return std::nullopt;
    return uuid;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> DirectoryID(int directoryFd) {
  struct statx st {};
  if (::statx(directoryFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) {
    return fail(systemError("statx", errno));
  }
  const bool hasBirth = (st.stx_mask & STATX_BTIME) != 0;
  const uint64_t birthSeconds = hasBirth ? static_cast<uint64_t>(st.stx_btime.tv_sec) : 0;
  const uint64_t birthNanos = hasBirth ? st.stx_btime.tv_nsec : 0;
  int generation = 0;
  if (::ioctl(directoryFd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  if (st.stx_ino == 0 || (birthSeconds == 0 && birthNanos == 0 && generation == 0)) {
    return fail(newError("음악 폴더를 식별할 수 없습니다. 파일 시스템과 폴더 권한을 확인하세요."));
  }
  const dev_t device = makedev(st.stx_dev_major, st.stx_dev_minor);
  const auto uuid = volumeUUID(device);
  const std::string volume = uuid ? "uuid:" + *uuid : "device:" + hex(device);
  return "linux:" + volume + ":" + hex(st.stx_ino) + ":" + hex(static_cast<uint32_t>(generation)) + ":" +
         hex(birthSeconds) + ":" + hex(birthNanos);
}

}  // namespace tavlin::library
