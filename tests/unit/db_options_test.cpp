/*
 * Turns MySQL config sections into connection options and checks the result. The section helper
 * fills in fixed credentials and pool sizes, so a test varies only the host value and the option
 * text it hands to DbOptions::FromConfig. Good input is checked field by field, including the
 * defaults for what is left out; input that cannot be read must end in a DbError.
 */
#include "base/config/config.hpp"
#include "base/model/db_error.hpp"
#include "base/model/db_options.hpp"
#include "base/utils/time_zone.hpp"

#include <gtest/gtest.h>

namespace {

// The password holds @ and :, which separate the parts of a DSN, so code that joined the values
// into one text and split it again would cut the password in the wrong place.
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
  // A missing port becomes 3306 and an empty host 127.0.0.1. Brackets set an IPv6 address apart
  // from the port, since both use colons, and do not stay in Host.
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
  // Without a loc option the zone is null, the process's own; an empty loc= is different and gives
  // UTC.
  EXPECT_EQ(o.Zone, nullptr);
}

TEST(DbOptions, KnownOptionsAreHonouredAndOthersIgnored) {
  // The first name of the charset list is taken, 1m30s adds up to 60 + 30 = 90 seconds, and the
  // empty pairs left by the closing && are skipped.
  const auto o = model::DbOptions::FromConfig(
      section("h", "charset=utf8mb4,utf8&parseTime=True&loc=UTC&timeout=1m30s&readTimeout=500ms&writeTimeout=2s&"
                   "allowNativePasswords=true&&"));
  EXPECT_EQ(o.Charset, "utf8mb4");
  ASSERT_NE(o.Zone, nullptr);
  EXPECT_EQ(o.Zone->Name(), "UTC");
  EXPECT_EQ(o.ConnectTimeoutSeconds, 90u);
  EXPECT_EQ(o.ReadTimeoutSeconds, 1u);  // rounded up
  EXPECT_EQ(o.WriteTimeoutSeconds, 2u);
  EXPECT_EQ(model::DbOptions::FromConfig(section("h", "loc=Local&charset=latin1")).Zone, nullptr);
  EXPECT_EQ(model::DbOptions::FromConfig(section("h", "charset=latin1")).Charset, "latin1");
}

/// loc names the zone of stored times: Local (the process's), UTC, or any zone
/// of the system's database, percent-encoded as a DSN writes it or not.
TEST(DbOptions, LocTakesZoneNames) {
  struct Row {
    const char* loc;
    const char* zone;  // nullptr: the process's own zone
  } rows[] = {
      {"Local", nullptr},           {"UTC", "UTC"},
      {"", "UTC"},                  {"Asia%2FShanghai", "Asia/Shanghai"},
      {"Asia/Tokyo", "Asia/Tokyo"}, {"America%2fArgentina%2FBuenos_Aires", "America/Argentina/Buenos_Aires"},
      {"Etc%2FGMT%2B5", "Etc/GMT+5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.loc);
    const auto o = model::DbOptions::FromConfig(section("h", std::string("loc=") + row.loc));
    if (row.zone == nullptr) {
      EXPECT_EQ(o.Zone, nullptr);
    } else {
      ASSERT_NE(o.Zone, nullptr);
      EXPECT_EQ(o.Zone->Name(), row.zone);
    }
  }
  // Shanghai keeps +8 all year.
  const auto shanghai = model::DbOptions::FromConfig(section("h", "loc=Asia%2FShanghai")).Zone;
  // The argument is a Unix time and the result is in seconds east of UTC, 28800 here. A winter and
  // a summer instant are both tried because daylight saving would show as a difference between
  // them.
  EXPECT_EQ(shanghai->Offset(1704067200), 8 * 3600);  // 2024-01-01
  EXPECT_EQ(shanghai->Offset(1719792000), 8 * 3600);  // 2024-07-01
}

TEST(DbOptions, MalformedValuesAreRefused) {
  // Each pair is a host and an option text. A port must be a number from 1 to 65535 with a host in
  // front, and an IPv6 address needs both brackets. A duration needs a number and a unit and may
  // not be negative. Zone names are case-sensitive, and ones that lead out of the zone database as
  // paths are refused even when percent-encoded.
  const std::pair<const char*, const char*> rows[] = {
      {"h:", ""},      {"h:0", ""},          {"h:70000", ""},        {"h:33a", ""},     {"::1", ""},
      {"[::1", ""},    {":3306", ""},        {"h", "loc=Asia/Nowhere"}, {"h", "timeout=5"}, {"h", "timeout=s"},
      {"h", "novalue"}, {"h", "readTimeout=-1s"}, {"h", "loc=..%2Fetc%2Fpasswd"}, {"h", "loc=%2Fetc%2Fpasswd"},
      {"h", "loc=local"},
  };
  for (const auto& [host, options] : rows) {
    SCOPED_TRACE(std::string(host) + " ? " + options);
    EXPECT_THROW(model::DbOptions::FromConfig(section(host, options)), model::DbError);
  }
}

}  // namespace
