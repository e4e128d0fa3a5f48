// SPDX-License-Identifier: MIT
#include "host_tests.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

// Gates tests that alter the machine, gives the process its own mount namespace and binds image
// files to loop devices. The namespace outcome holds for the whole process, while an attached
// device belongs to the caller through the returned descriptor.
bool host_tests_wanted() {
  const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
  const std::string suite = t ? t->test_suite_name() : "";
  if (suite.size() < 4 || suite.compare(suite.size() - 4, 4, "Host") != 0)
    ADD_FAILURE() << "a test that changes the machine belongs in a suite whose name ends in Host";
  const char *v = getenv("SNIPKIT_HOST_TESTS");
  return v && strcmp(v, "1") == 0;
}

bool private_mounts() {
  // Success and refusal are both remembered, so a later call neither unshares again nor retries.
  static int done = 0;  // 1: private, -1: refused
  if (done == 0) {
    // A new namespace copies how its mounts propagate, so without the recursive MS_PRIVATE shared
    // ones would still pass mounts back.
    done = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
               ? 1
               : -1;
  }
  return done == 1;
}

int attach_loop(const std::string &image, bool read_only, std::string *dev, std::string *why) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    *why = std::string("no loop devices here: /dev/loop-control: ") + strerror(errno);
    return -1;
  }
  int img = open(image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  // Another run may take the free device between the question and the attach: ask again.
  for (int tries = 0; img >= 0 && tries < 20; tries++) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    *dev = "/dev/loop" + std::to_string(n);
    int fd = open(dev->c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) continue;
    struct loop_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.fd = unsigned(img);
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
    if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
      // The configured device holds its own reference to the image, so this descriptor can go.
      close(img);
      close(ctl);
      return fd;
    }
    int err = errno;
    close(fd);
    // EBUSY means device n was taken meanwhile and another is asked for; other errors end the
    // search.
    if (err != EBUSY) {
      *why = "cannot attach " + *dev + ": " + strerror(err);
      break;
    }
  }
  if (why->empty()) *why = "no loop device available";
  if (img >= 0) close(img);
  close(ctl);
  return -1;
}
