/*
 * Guards the text view of a remote file twice with one limit: CheckViewable goes by the reported
 * size, ReadForView by the bytes that really arrive.
 */
#include "server/devops/application/file_view.hpp"

#include <cstdint>

#include "base/biz/assert.hpp"
#include "server/devops/infrastructure/machine/sftp_cli.hpp"
#include "server/devops/infrastructure/machine/ssh_error.hpp"

namespace application {

namespace {

// Files shown as text stay below this size.
constexpr std::uint64_t kViewLimit = 1u << 20;
const std::string kTooLarge = "文件超过1m，请使用下载查看";

}  // namespace

void CheckViewable(const machine::SftpReader& reader) { biz::IsTrue(reader.Info().Size < kViewLimit, kTooLarge); }

std::string ReadForView(machine::SftpReader& reader) {
  std::string content;
  try {
    for (;;) {
      const auto at = content.size();
      // Grows to the full limit, then shrinks to what was read; bytes before at stay.
      content.resize(kViewLimit);
      const auto n = reader.Read(content.data() + at, kViewLimit - at);
      content.resize(at + n);
      if (n == 0) return content;
      // Keeps the next read's length above zero, so that a result of 0 means the end of the file.
      biz::IsTrue(content.size() < kViewLimit, kTooLarge);
    }
  } catch (const machine::SshError&) {
    biz::ErrIsNil(std::current_exception(), "读取文件内容失败");
    throw;
  }
}

}  // namespace application
