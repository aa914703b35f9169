#include "base/config/config.hpp"
#include "base/model/db_error.hpp"
#include "base/model/db_options.hpp"

#include <gtest/gtest.h>

namespace {

config::Mysql section(std::string host, std::string options) {
  config::Mysql m;
  m.Host = std::move(host);
  m.Config = std::move(options);
  m.DbName = "console";
  m.Username = "ops";
  m.Password = "p@ss:word";
  m.MaxOpenConns = 20;
  m.MaxIdleConns = 5;
  return m;
}

TEST(DbOptions, HostAndPortComeApartFromHostValue) {
  struct Row {
    const char* host;
    const char* wantHost;
    unsigned wantPort;
  };
  const Row rows[] = {
      {"db.internal:3307", "db.internal", 3307},
      {"10.0.0.5", "10.0.0.5", 3306},
      {"[::1]:3310", "::1", 3310},
      {"[fe80::2]", "fe80::2", 3306},
      {"", "127.0.0.1", 3306},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const auto o = model::DbOptions::FromConfig(section(row.host, ""));
    EXPECT_EQ(o.Host, row.wantHost);
    EXPECT_EQ(o.Port, row.wantPort);
  }
}

/// User, password and schema travel as separate values, never parsed out of a DSN text.
TEST(DbOptions, CredentialsSchemaAndPoolSizesAreTakenAsGiven) {
  const auto o = model::DbOptions::FromConfig(section("h:1", ""));
  EXPECT_EQ(o.User, "ops");
  EXPECT_EQ(o.Password, "p@ss:word");
  EXPECT_EQ(o.Schema, "console");
  EXPECT_EQ(o.MaxOpen, 20);
  EXPECT_EQ(o.MaxIdle, 5);
  EXPECT_EQ(o.Charset, "utf8mb4");
  EXPECT_FALSE(o.Utc);
}

TEST(DbOptions, KnownOptionsAreHonouredAndOthersIgnored) {
  const auto o = model::DbOptions::FromConfig(
      section("h", "charset=utf8mb4,utf8&parseTime=True&loc=UTC&timeout=1m30s&readTimeout=500ms&writeTimeout=2s&"
                   "allowNativePasswords=true&&"));
  EXPECT_EQ(o.Charset, "utf8mb4");
  EXPECT_TRUE(o.Utc);
  EXPECT_EQ(o.ConnectTimeoutSeconds, 90u);
  EXPECT_EQ(o.ReadTimeoutSeconds, 1u);  // rounded up
  EXPECT_EQ(o.WriteTimeoutSeconds, 2u);
  EXPECT_FALSE(model::DbOptions::FromConfig(section("h", "loc=Local&charset=latin1")).Utc);
  EXPECT_EQ(model::DbOptions::FromConfig(section("h", "charset=latin1")).Charset, "latin1");
}

TEST(DbOptions, MalformedValuesAreRefused) {
  const std::pair<const char*, const char*> rows[] = {
      {"h:", ""},      {"h:0", ""},          {"h:70000", ""},        {"h:33a", ""},     {"::1", ""},
      {"[::1", ""},    {":3306", ""},        {"h", "loc=Asia/Tokyo"}, {"h", "timeout=5"}, {"h", "timeout=s"},
      {"h", "novalue"}, {"h", "readTimeout=-1s"},
  };
  for (const auto& [host, options] : rows) {
    SCOPED_TRACE(std::string(host) + " ? " + options);
    EXPECT_THROW(model::DbOptions::FromConfig(section(host, options)), model::DbError);
  }
}

}  // namespace
