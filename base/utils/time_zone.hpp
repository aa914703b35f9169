#pragma once
// A time zone of the system's zone database (TZif files below
// /usr/share/zoneinfo, or $TZDIR), for converting between points in time and
// the wall clock of that zone without touching the process's own zone.
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

struct TimeZoneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TimeZone {
 public:
  /// The zone with the IANA name (Asia/Shanghai, America/New_York, UTC).
  /// Throws TimeZoneError for a name that is malformed, names no zone file
  /// or names a file that is no zone.
  static std::shared_ptr<const TimeZone> Load(std::string_view name);
  /// Reads a zone from the bytes of a TZif file.
  static std::shared_ptr<const TimeZone> FromTzif(std::string name, std::string_view bytes);
  static std::shared_ptr<const TimeZone> Utc();

  const std::string& Name() const { return name_; }
  /// Seconds east of UTC in force at t.
  long Offset(std::time_t t) const;
  /// The wall clock of the zone at t (tm_gmtoff set).
  std::tm Civil(std::time_t t) const;
  /// The point in time at which the zone's wall clock shows tm; a wall clock
  /// that a change skips or repeats reads as one of the times nearby.
  std::time_t FromCivil(const std::tm& tm) const;

  // The daylight-saving rule that continues the table (the TZif footer).
  struct Rule {
    enum Kind : std::uint8_t { MonthWeekDay, Julian1, Julian0 };
    Kind kind = MonthWeekDay;
    int month = 0, week = 0, day = 0;  // Mm.w.d, or the day of Jn / n
    long time = 7200;                  // seconds after local midnight
  };

 private:
  struct Type {
    long offset;
  };
  std::string name_;
  std::vector<std::int64_t> transitions_;  // ascending
  std::vector<std::uint8_t> typeOf_;       // the type after each transition
  std::vector<Type> types_;
  bool hasFooter_ = false;
  long stdOffset_ = 0, dstOffset_ = 0;
  bool hasDst_ = false;
  Rule start_, end_;

  long footerOffset(std::time_t t) const;
  bool parseFooter(std::string_view tz);
};

}  // namespace utils
