/*
 * Keeps the one console of SysSuite in a static pointer from suite setup to teardown, and builds
 * the lower-cased suite name it is given.
 */
#include "tests/support/suite_fixtures.hpp"

#include <cctype>

namespace testsupport {

std::string SuiteName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

SysConsole* SysSuite::c_ = nullptr;

void SysSuite::SetUpTestSuite() { c_ = new SysConsole(SuiteName()); }

void SysSuite::TearDownTestSuite() {
  delete c_;
  c_ = nullptr;
}

}  // namespace testsupport
