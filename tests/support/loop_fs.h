// SPDX-License-Identifier: MIT
// Test helper: a file system of its own for one test. An image file of a given size gets a
// file system of a given type and is mounted on a fresh directory through a loop device;
// leaving the scope unmounts it, detaches the device and removes the image, also when the
// test failed. The mount lies in the test process's own mount namespace and the device
// detaches by itself once unused, so a test killed by a timeout leaves neither behind. Needs
// root and loop devices; where the machine refuses, mount() says why, for GTEST_SKIP().
#pragma once

#include <stdint.h>

#include <string>

#include "run_program.h"

struct LoopFs {
  LoopFs() = default;
  ~LoopFs();
  LoopFs(const LoopFs &) = delete;
  LoopFs &operator=(const LoopFs &) = delete;

  // Makes and mounts a file system of type (ext2, ext4, xfs, btrfs, ...) on an image of
  // bytes bytes, with the mount options given (prjquota, ...). Returns "" when it is mounted,
  // otherwise the reason it is not.
  std::string mount(const std::string &type, uint64_t bytes, const std::string &options = "");
  // Bytes free for files, as an unprivileged user sees it (after a sync).
  uint64_t free_bytes() const;
  // Takes the free space down to about leave bytes with a file of reserved blocks, "fill".
  // Returns false when the file system would not take it.
  bool fill_to(uint64_t leave);
  // Gives the space taken by fill_to back.
  void unfill();

  std::string dir;  // where it is mounted ("" until then)
  std::string operator/(const std::string &name) const { return dir + "/" + name; }

 private:
  TempDir work_;        // holds the image and the mount point
  std::string loop_;    // the loop device ("" until attached)
  int loop_fd_ = -1;    // held open while the file system is in use
  bool mounted_ = false;
};
