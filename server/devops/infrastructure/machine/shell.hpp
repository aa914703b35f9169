#pragma once
// The shell files kept beside the server, run on machines as command lines.
#include <string>

namespace machine::detail {

/// Where the shell files are: "./machine/shell" (relative to the working
/// directory) unless start-up names another directory.
void SetShellDir(std::string dir);

/// The text of NAME.sh in the shell directory, read once per name and kept in shellCache until the process ends; an empty
/// file is not kept. Raises the business error "获取shell文件失败" when the file
/// cannot be read (the cause is logged).
std::string getShellContent(const std::string& name);

}  // namespace machine::detail
