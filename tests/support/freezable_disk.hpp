#pragma once
// A small ext4 file system on a loop device that a test can freeze (every
// write to it blocks, as on a disk that stalls) and thaw again.
#include "tests/support/server_process.hpp"  // TempDir

#include <string>

namespace testsupport {

class FreezableDisk {
 public:
  FreezableDisk();
  ~FreezableDisk();
  FreezableDisk(const FreezableDisk&) = delete;
  FreezableDisk& operator=(const FreezableDisk&) = delete;

  /// The mounted directory (mode 1777).
  std::string Path() const { return dir_.Path() + "/mnt"; }
  void Freeze();
  void Thaw();

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool frozen_ = false;
};

}  // namespace testsupport
