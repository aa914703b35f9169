// Map decoding into described records from maps of any shape: keys from the
// records' own names (plain, dotted, in other letter cases) and random ones,
// values of every kind the decoder meets. It fills or answers an error text.
#include "base/utils/map2struct.hpp"
#include "server/devops/domain/entity/machine_monitor.hpp"
#include "server/devops/infrastructure/machine/status.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kKeys = {"Time", "Up", "NowUsers", "OneMinLoadavg", "cpuUs", "TOTALMEM", "Id",
                                         "MachineId", "CpuRate", "SysLoad", "CreateTime", "a.b", "Inner.Id", "",
                                         ".", "x..y"};

// The range is inclusive at both ends, hence size() - 1; the list must never become empty, or that
// bound would wrap around.
const std::string& pickKey(FuzzedDataProvider& in) { return kKeys[in.ConsumeIntegralInRange<std::size_t>(0, kKeys.size() - 1)]; }

// Once the input runs out, the provider returns the low end of a range, so this yields an empty
// string and the loops stop.
std::any value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return in.ConsumeRandomLengthString(64);
    case 1: return in.ConsumeIntegral<std::int64_t>();
    case 2: return in.ConsumeIntegral<std::uint64_t>();
    // The provider draws from the type's finite range, so NaN and infinity do not occur here.
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4: return in.ConsumeFloatingPoint<float>();
    case 5: return in.ConsumeBool();
    case 6: return in.ConsumeIntegral<int>();
    case 7: {
      std::vector<std::string> list;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) list.push_back(in.ConsumeRandomLengthString(16));
      return list;
    }
    case 8: {
      utils::AnyMap inner;
      // Bounds the recursion: the top level passes 0, so a map made at depth 3 stays empty and at
      // most four nest.
      if (depth < 3)
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
          inner[pickKey(in)] = value(in, depth + 1);
      return inner;
    }
    default: return std::any();
  }
}

// An error answer is ignored, but nothing is caught, so an escaping exception ends the run.
template <class R>
void decode(utils::AnyMap m) {
  R rec;
  (void)utils::Map2Struct(m, &rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool top = in.ConsumeBool();
  utils::AnyMap m;
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0; --n) {
    const auto key = in.ConsumeBool() ? pickKey(in) : in.ConsumeRandomLengthString(24);
    // A repeated key overwrites the earlier value, so 12 rounds may leave fewer entries.
    m[key] = value(in, 0);
  }
  if (top)
    decode<machine::Top>(std::move(m));
  else
    decode<entity::MachineMonitor>(std::move(m));
  return 0;
}
