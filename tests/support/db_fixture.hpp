#pragma once
// A test fixture that opens global::Db on a fresh schema of the test MariaDB
// (with the console's tables) and closes it afterwards.
#include "base/model/db.hpp"
#include "tests/support/mysql_env.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Pool sizes of the handle that SetUp opens.
  virtual long MaxOpen() const { return 8; }
  virtual long MaxIdle() const { return 4; }

  std::unique_ptr<TestSchema> schema_;
  std::shared_ptr<model::Db> db_;
};

}  // namespace testsupport
