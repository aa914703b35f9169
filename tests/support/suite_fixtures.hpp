#pragma once
// Fixtures of suites whose tests share one running console, started before
// the suite's first test (named after the suite) and stopped after its last.
#include "tests/support/console_server.hpp"
#include "tests/support/sys_console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

/// The running suite's name in lower case.
std::string SuiteName();

/// Tests reach the console as server_; Fixture::Options(), when the fixture
/// declares it, gives its settings.
template <class Fixture>
class ConsoleSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { server_ = new ConsoleServer(SuiteName(), Fixture::Options()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ConsoleOptions Options() { return {}; }

 protected:
  static inline ConsoleServer* server_ = nullptr;
};

/// The account, role and resource suites: the console is c_, its tables
/// emptied before every test.
class SysSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override { c_->Reset(); }
  static SysConsole* c_;
};

}  // namespace testsupport
