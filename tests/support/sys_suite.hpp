#pragma once
// The fixture of a suite of account, role and resource tests: one console for
// the whole suite (named after it), its tables emptied before every test.
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

namespace testsupport {

class SysSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override { c_->Reset(); }
  static SysConsole* c_;
};

}  // namespace testsupport
