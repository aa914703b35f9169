#pragma once
// What every hostile-client test checks after each attack: the server still
// runs and answers a normal request, its resident memory stays within a
// bound of where it started, and its output holds no sign of a crash.
#include "tests/support/console_server.hpp"
#include "tests/support/suite_fixtures.hpp"

#include <cstdint>
#include <string>

namespace testsupport {

/// Markers of a crash, a sanitizer report or a failure that escaped its
/// handler, in the server's standard error.
bool LooksLikeCrash(const std::string& stderrText, std::string* marker = nullptr);

class ServingCheck {
 public:
  /// Takes the server's resident memory now (after a warm-up request) as the
  /// base; growth up to maxGrowth is allowed.
  ServingCheck(ConsoleServer& server, std::uint64_t maxGrowth);
  /// Adds failures to the running test when the server stopped, does not
  /// answer GET /api/test/list, grew beyond the bound or logged a crash.
  void Expect() const;
  std::uint64_t BaseRss() const { return baseRss_; }

 private:
  ConsoleServer& server_;
  std::uint64_t maxGrowth_;
  std::uint64_t baseRss_ = 0;
};

/// A suite whose tests attack one console shared by them (ConsoleSuite:
/// server_, settings from Fixture::Options()); check_ holds its resident
/// memory at the start, with MaxGrowth allowed.
template <class Fixture, std::uint64_t MaxGrowth>
class HostileSuite : public ConsoleSuite<Fixture> {
 public:
  static void SetUpTestSuite() {
    ConsoleSuite<Fixture>::SetUpTestSuite();
    check_ = new ServingCheck(*ConsoleSuite<Fixture>::server_, MaxGrowth);
  }
  static void TearDownTestSuite() {
    delete check_;
    check_ = nullptr;
    ConsoleSuite<Fixture>::TearDownTestSuite();
  }

 protected:
  static inline ServingCheck* check_ = nullptr;
};

}  // namespace testsupport
