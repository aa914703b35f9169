/*
 * Walks argv once from left to right and fills a CommandLine, writing its text to the two streams
 * it is given and leaving the ending of the process to the caller. Help, version and a bad option
 * set Exit and return at once, so later arguments go unread; otherwise Exit stays empty.
 */
#include "server/initialize/command_line.hpp"

#include <string_view>

namespace initialize {

namespace {

void usage(std::ostream& os, const char* program) {
  os << "Usage of " << program << ":\n"
     << "  -e string\n"
     << "    \t配置文件路径，默认为可执行文件目录 (default \"./config.yml\")\n"
     << "  -migrate\n"
     << "    \t升级数据库表结构到本版本后退出\n"
     << "  -rotate-secret-key\n"
     << "    \t生成新的 secret_key, 用它重新加密已保存的密码后退出\n"
     << "  -schema\n"
     << "    \t打印新建数据库 (本版本表结构) 的 SQL 后退出\n"
     << "  -version\n"
     << "    \t打印版本并退出\n";
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CommandLine cl;
  const char* program = argc > 0 ? argv[0] : "korvane";
  const auto fail = [&](const std::string& why) {
    err << why << "\n";
    usage(err, program);
    cl.Exit = 2;
    return cl;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" or an empty string is too short to be an option, so it ends the options like a
    // plain word.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "e") {
      // "-e=" has a value, an empty one, and so does not take the next argument.
      if (!value) {
        if (i + 1 >= argc) return fail("flag needs an argument: -e");
        // The next argument is taken whatever it looks like: "-e -migrate" names a file
        // "-migrate".
        value = argv[++i];
      }
      cl.ConfigPath = std::string(*value);
    } else if (name == "h" || name == "help") {
      usage(out, program);
      cl.Exit = 0;
      return cl;
    } else if (!value && (name == "migrate" || name == "schema" || name == "rotate-secret-key")) {
      // Reached only without "=": "-migrate=true" ends as an undefined flag.
      cl.Job = name == "migrate" ? Task::Migrate : name == "schema" ? Task::PrintSchema : Task::RotateSecretKey;
    } else if (name == "version") {
      out << "korvane " << KORVANE_VERSION << "\n";
      cl.Exit = 0;
      return cl;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return cl;
}

}  // namespace initialize
