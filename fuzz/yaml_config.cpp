// The configuration loader over any file content: it loads or answers an
// error text, nothing else.
#include "base/config/config.hpp"
#include "base/utils/yml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

// The file each input is written to, removed when the fuzzer exits.
struct InputFile {
  std::string path = "/tmp/korvane-fuzz-config-" + std::to_string(getpid()) + ".yml";
  ~InputFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  const std::string& path = input.path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  config::Config cfg;
  (void)utils::LoadYml(path, cfg);
  return 0;
}
