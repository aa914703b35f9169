/*
 * Keeps one console alive for a whole test suite, under the suite's lower-cased name, and clears
 * the pointer once it is deleted.
 */
#include "tests/support/sys_suite.hpp"

#include <cctype>
#include <string>

namespace testsupport {

SysConsole* SysSuite::c_ = nullptr;

void SysSuite::SetUpTestSuite() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  c_ = new SysConsole(name);
}

void SysSuite::TearDownTestSuite() {
  delete c_;
  c_ = nullptr;
}

}  // namespace testsupport
