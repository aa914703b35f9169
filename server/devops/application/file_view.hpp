#pragma once
// A remote file shown as text: only files below 1 MiB are.
#include <string>

namespace machine { class SftpReader; }

namespace application {

/// Refuses ("文件超过1m，请使用下载查看") a file whose attributes tell it is
/// too large to view, before anything is read.
void CheckViewable(const machine::SftpReader& reader);

/// The file's bytes, refused as above when they reach the limit while read
/// (a file reported smaller may still grow); a failed read is "读取文件内容失败".
std::string ReadForView(machine::SftpReader& reader);

}  // namespace application
