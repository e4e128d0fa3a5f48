// SPDX-License-Identifier: MIT
// Tests that change the machine they run on: a global sysctl, loop devices and mounts, inode
// flags set with chattr. Other test runs on the same machine share that state, so these run
// only when SNIPKIT_HOST_TESTS=1 asks for them (CI sets it) and skip with one line otherwise.
// Their suites' names end in "Host", which gives them ctest's label host as well:
//
//   TEST(SniprDiskHost, FullDiskRefusesTheEdit) {
//     SKIP_UNLESS_HOST_TESTS();
//     ...
#pragma once

#include <gtest/gtest.h>

#include <string>

// Whether SNIPKIT_HOST_TESTS=1 is set. Fails the running test when its suite's name does not
// end in "Host", as ctest would then run it without the label.
bool host_tests_wanted();

#define SKIP_UNLESS_HOST_TESTS()                                                             \
  do {                                                                                       \
    if (!host_tests_wanted())                                                                \
      GTEST_SKIP() << "it changes the machine: it runs only with SNIPKIT_HOST_TESTS=1";      \
  } while (0)

// Gives this test process a mount namespace of its own from which nothing propagates back to
// the machine's: what it and its children mount goes with the process, also when a timeout
// kills it. False where the system refuses (the mounts are then the machine's, and undone at
// the end of their scope only).
bool private_mounts();

// Attaches the image at path to a free loop device (read-only when asked) and gives an open
// descriptor of the device, its name in *dev. The device detaches by itself once the last
// descriptor and the last mount of it are gone, so a killed test leaves none behind. -1 when
// no device could be had, the reason in *why.
int attach_loop(const std::string &image, bool read_only, std::string *dev, std::string *why);
