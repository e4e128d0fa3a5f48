// SPDX-License-Identifier: MIT
#include "loop_fs.h"

#include "host_tests.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Runs a shell command; its standard output, without the last line end, in *out.
bool sh(const std::string &cmd, std::string *out = nullptr) {
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (out) *out = text;
  return st == 0;
}

void sync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

}  // namespace

std::string LoopFs::mount(const std::string &type, uint64_t bytes, const std::string &options) {
  if (geteuid() != 0) return "loop mounts need root";
  const std::string mkfs = "mkfs." + type;
  if (!sh("command -v " + mkfs)) return mkfs + " is not installed";
  const std::string image = work_ / "image";
  const std::string mnt = work_ / "mnt";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return "cannot create an image file";
  bool sized = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  close(fd);
  if (!sized) return "cannot size the image";
  std::string why;
  loop_fd_ = attach_loop(image, false, &loop_, &why);
  if (loop_fd_ < 0) return why;
  unlink(image.c_str());  // the device holds it: nothing of its size stays after a kill
  // Quiet, forced onto the fresh device; ext* without blocks kept for root.
  std::string flags = type.rfind("ext", 0) == 0              ? "-q -F -m 0"
                      : type == "btrfs" || type == "xfs" ? "-q -f"
                                                         : "";
  if (!sh(mkfs + " " + flags + " " + q(loop_) + " >/dev/null")) return mkfs + " failed";
  if (mkdir(mnt.c_str(), 0755) != 0) return "cannot make the mount point";
  private_mounts();
  const std::string opts = options.empty() ? "" : " -o " + q(options);
  if (!sh("mount -t " + type + opts + " " + q(loop_) + " " + q(mnt)))
    return "mount of " + type + (options.empty() ? "" : " with " + options) + " refused";
  mounted_ = true;
  dir = mnt;
  return "";
}

LoopFs::~LoopFs() {
  if (mounted_) {
    sync_dir(dir);
    if (!sh("umount " + q(dir))) sh("umount -l " + q(dir));
  }
  if (loop_fd_ >= 0) close(loop_fd_);  // the last user: the device detaches
}

uint64_t LoopFs::free_bytes() const {
  sync_dir(dir);
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool LoopFs::fill_to(uint64_t leave) {
  const std::string path = *this / "fill";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return false;
  // Reserved in steps, each as much as is still free beyond leave: a copy-on-write file
  // system tells its free space only roughly until its records are written.
  for (int round = 0; round < 8; round++) {
    syncfs(fd);
    uint64_t have = free_bytes();
    if (have <= leave + (256u << 10)) break;
    struct stat st;
    fstat(fd, &st);
    uint64_t more = have - leave;
    while (more >= 4096 && fallocate(fd, 0, st.st_size, static_cast<off_t>(more)) != 0) {
      if (errno == EOPNOTSUPP) break;
      more /= 2;
    }
    if (more >= 4096 && errno == EOPNOTSUPP) {
      // No reservations here (ext2): written, in steps of 64 KiB.
      static const char zeros[65536] = {};
      for (uint64_t k = 0; k + sizeof zeros <= more; k += sizeof zeros)
        if (write(fd, zeros, sizeof zeros) != static_cast<ssize_t>(sizeof zeros)) break;
      errno = 0;
      continue;
    }
    if (more < 4096) break;
  }
  syncfs(fd);
  close(fd);
  return free_bytes() <= leave + (1u << 20);
}

void LoopFs::unfill() {
  unlink((*this / "fill").c_str());
  sync_dir(dir);
}
