#pragma once
// Local calendar time of a point in time, as localtime_r gives it, without
// taking the C library's zone lock for a second already converted on this
// thread (the zone is read once per process and never changes afterwards).
#include <ctime>

namespace utils {

std::tm LocalTime(std::time_t t);

}  // namespace utils
