/*
 * Gives each test a fresh schema and a handle shared with global::Db, and drops both references to
 * the handle before the schema.
 */
#include "tests/support/db_fixture.hpp"

#include "base/global/global.hpp"

namespace testsupport {

void DbTest::SetUp() {
  schema_ = std::make_unique<TestSchema>("db");
  db_ = model::Db::Open(schema_->Options(MaxOpen(), MaxIdle()));
  global::Db = db_;
}

void DbTest::TearDown() {
  global::Db.reset();
  db_.reset();
  schema_.reset();
}

}  // namespace testsupport
