#pragma once
// Putting a local file onto a machine so that its name never holds a part of
// it: the bytes go to a temporary file beside the target, which replaces the
// target only once it is whole.
#include <stop_token>
#include <string>

#include "server/devops/infrastructure/machine/sftp_cli.hpp"

namespace application {

/// The temporary name used for target's bytes while they are written:
/// ".NAME.korvane-XXXXXX" in target's directory (NAME cut to 200 bytes).
std::string UploadTempPath(const std::string& target);

/// Writes localFile to target, replacing a file there that may be written
/// to (its permission bits are kept; a symbolic link is written through, as
/// an open would). The bytes go to a temporary file (UploadTempPath) renamed onto the
/// target once whole; a transfer that fails or is stopped on stop removes
/// its temporary file as far as the machine can still be reached.
/// Raises "创建文件失败: %s" when the target is a directory or the temporary
/// file cannot be made, and "写入文件失败: %s" for the rest.
void PutFile(machine::SftpCli& sftp, const std::string& target, const std::string& localFile,
             const std::stop_token& stop);

}  // namespace application
