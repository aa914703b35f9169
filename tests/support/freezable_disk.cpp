/*
 * Builds a 64 MiB ext4 image in a temporary directory, mounts it through a loop device and freezes
 * or thaws it on request. The frozen_ flag makes Thaw harmless when nothing is frozen.
 */
#include "tests/support/freezable_disk.hpp"

#include "tests/support/sshd_env.hpp"  // ShellOutput

#include <cstdlib>

namespace testsupport {

FreezableDisk::FreezableDisk() : dir_("kv-frozen-disk") {
  const auto img = dir_.Path() + "/disk.img";
  ShellOutput("truncate -s 64M " + img + " && mkfs.ext4 -q -F " + img + " && mkdir " + Path() + " && mount -o loop " +
              img + " " + Path() + " && chmod 1777 " + Path());
  mounted_ = true;
}

FreezableDisk::~FreezableDisk() {
  // The file system is thawed before the unmount, and dir_, which holds the image and the mount
  // point, is destroyed only after this body.
  Thaw();
  if (mounted_) std::system(("umount " + Path() + " 2>/dev/null").c_str());
}

void FreezableDisk::Freeze() {
  ShellOutput("fsfreeze -f " + Path());
  frozen_ = true;
}

void FreezableDisk::Thaw() {
  if (frozen_) std::system(("fsfreeze -u " + Path() + " 2>/dev/null").c_str());
  frozen_ = false;
}

}  // namespace testsupport
