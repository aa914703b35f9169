// Script templates filled with any value. The low two bits of the first byte
// pick what is fuzzed:
//   0, 2: the rest is a template and a value, split at the first NUL byte; the
//         template fills or fails with TemplateError or ShellQuoteError,
//         nothing else;
//   1:    the rest is a value put in command text, inside "..." and inside
//         '...'; each result is read back as a POSIX shell reads that quoting
//         and must give the value exactly, with nothing left unquoted;
//   3:    the rest is a value put in arithmetic and in the words and patterns
//         of ${...}; each filled script is run by a real bash (set -u) whose
//         PATH holds only canaries that log their call, as does a command
//         not found. Arithmetic takes only a whole number and gives its
//         result; a ${...} word gives the value itself; nothing runs and no
//         file appears.
#include "base/utils/shell_quote.hpp"
#include "base/utils/template.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, std::string_view value, std::string_view got) {
  std::fprintf(stderr, "%s: value [%.*s] came out as [%.*s]\n", what, static_cast<int>(value.size()), value.data(),
               static_cast<int>(got.size()), got.data());
  std::abort();
}

/// A word of single-quoted pieces and backslash-escaped bytes, as the shell
/// reads it in command text; nothing when a byte stands unquoted.
std::optional<std::string> ReadWord(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      const auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      out += s[++i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

/// The inside of "...": a backslash quotes only $ ` " \ and a line break.
std::optional<std::string> ReadDouble(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || c == '$' || c == '`') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
      if (s[i + 1] == '\n') return std::nullopt;  // a line continuation would drop the break
      out += s[++i];
    } else if (c == '\\' && i + 1 == s.size()) {
      return std::nullopt;  // would quote the closing "
    } else {
      out += c;
    }
  }
  return out;
}

/// The inside of '...' where the value closes and reopens the quotes around
/// its own quotes.
std::optional<std::string> ReadSingle(std::string_view s) { return ReadWord("'" + std::string(s) + "'"); }

void Contexts(std::string_view value) {
  const std::map<std::string, std::string> vars{{"v", std::string(value)}};
  struct Place {
    const char* name;
    std::string prefix, suffix;
    std::optional<std::string> (*read)(std::string_view);
  } places[] = {
      {"command text", "echo ", " done", ReadWord},
      {"double quotes", "echo \"", "\" done", ReadDouble},
      {"single quotes", "echo '", "' done", ReadSingle},
  };
  for (const auto& p : places) {
    std::string out;
    try {
      out = utils::TemplateParse(p.prefix + "{{.v}}" + p.suffix, vars);
    } catch (const utils::ShellQuoteError&) {
      continue;
    }
    if (out.size() < p.prefix.size() + p.suffix.size() || out.compare(0, p.prefix.size(), p.prefix) != 0 ||
        out.compare(out.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0)
      Fail(p.name, value, out);
    const auto inner = std::string_view(out).substr(p.prefix.size(), out.size() - p.prefix.size() - p.suffix.size());
    const auto back = p.read(inner);
    if (!back || *back != value) Fail(p.name, value, inner);
  }
}

/// A bash with a canary PATH in a directory of its own, made once.
class CanaryBash {
 public:
  CanaryBash() {
    char dir[] = "/tmp/korvane-fuzz-bash.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir_ + "/canary");
    for (const char* name : {"id", "touch", "cat", "sh", "bash", "rm", "ls", "env", "whoami", "uname", "sleep"}) {
      const std::string path = dir_ + "/canary/" + name;
      std::ofstream(path) << "#!/bin/bash\nprintf '%s\\n' \"$0 $*\" >>" << log() << "\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    std::ofstream(dir_ + "/env.sh") << "command_not_found_handle() { printf '%s\\n' \"$*\" >>" << log()
                                    << "; return 127; }\n";
  }
  ~CanaryBash() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CanaryBash(const CanaryBash&) = delete;
  CanaryBash& operator=(const CanaryBash&) = delete;
  /// Standard output of script; aborts when anything ran.
  std::string Run(const std::string& script) {
    const std::string path = dir_ + "/script.sh";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::string pathVar = "PATH=" + dir_ + "/canary", env = "BASH_ENV=" + dir_ + "/env.sh", home = "HOME=" + dir_;
    char* envp[] = {pathVar.data(), env.data(), home.data(), nullptr};
    char arg0[] = "bash", opt[] = "-u";
    char* argv[] = {arg0, opt, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // libFuzzer's timer signal interrupts the reads and the wait.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        std::abort();
      }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (std::filesystem::exists(log()) || std::filesystem::exists(dir_ + "/F")) {
      std::fprintf(stderr, "a command ran: script [%s]\n", script.c_str());
      std::abort();
    }
    return text;
  }

 private:
  std::string log() const { return dir_ + "/ran.log"; }
  std::string dir_;
};

/// n when value is a decimal whole number within 64 bits.
std::optional<std::int64_t> WholeNumber(std::string_view value) {
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty() || value.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::string Wrapped(std::int64_t n, std::uint64_t add) {
  return std::to_string(static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + add));
}

/// s="abc": what ${s:n:1} gives.
std::string CharAt(std::int64_t n) {
  if (n < 0) n += 3;
  return n >= 0 && n < 3 ? std::string(1, "abc"[n]) : "";
}

void UnderBash(const std::string& value) {
  static CanaryBash bash;
  struct Place {
    const char* name;
    std::string tmpl;
    bool arith;                                        // a whole number only
    std::string (*want)(std::int64_t, const std::string&);  // the output
  } places[] = {
      {"$((...))", "echo $((1+{{.v}}))", true, [](std::int64_t n, const std::string&) { return Wrapped(n, 1); }},
      {"$((...)) in double quotes", "echo \"$(( {{.v}} ))\"", true,
       [](std::int64_t n, const std::string&) { return Wrapped(n, 0); }},
      {"((...))", "(( x = {{.v}} - 1 )); echo $x", true,
       [](std::int64_t n, const std::string&) { return Wrapped(n, ~std::uint64_t{0}); }},
      {"[[ -eq ]]", "[[ 0 -le {{.v}} || 0 -gt {{.v}} ]] && echo yes", true, [](std::int64_t, const std::string&) {
         return std::string("yes");
       }},
      {"let", "let \"x = {{.v}}\"; echo $x", true, [](std::int64_t n, const std::string&) { return Wrapped(n, 0); }},
      {"declare -i", "declare -i x={{.v}}; echo $x", true,
       [](std::int64_t n, const std::string&) { return Wrapped(n, 0); }},
      {"${s:offset}", "s=abc; echo \"${s:{{.v}}:1}\"", true,
       [](std::int64_t n, const std::string&) { return CharAt(n); }},
      {"a default in double quotes", "printf '%s\\n' \"${UNSET_X:-{{.v}}}\"", false,
       [](std::int64_t, const std::string& v) { return v; }},
      {"a default", "v=${UNSET_X:-{{.v}}}; printf '%s\\n' \"$v\"", false,
       [](std::int64_t, const std::string& v) { return v; }},
      {"an alternative with text", "X=1; printf '%s\\n' \"${X:+<{{.v}}>}\"", false,
       [](std::int64_t, const std::string& v) { return "<" + v + ">"; }},
      {"a prefix pattern", "x={{.v}}rest; printf '%s\\n' \"${x#{{.v}}}\"", false,
       [](std::int64_t, const std::string&) { return std::string("rest"); }},
      {"a suffix pattern", "x=rest{{.v}}; printf '%s\\n' \"${x%%{{.v}}}\"", false,
       [](std::int64_t, const std::string&) { return std::string("rest"); }},
      {"a replacement", "x=@; printf '%s\\n' \"${x/@/{{.v}}}\"", false,
       [](std::int64_t, const std::string& v) { return v; }},
  };
  const auto number = WholeNumber(value);
  std::string script, want;
  for (const auto& p : places) {
    std::string filled;
    try {
      filled = utils::TemplateParse(p.tmpl, {{"v", value}});
    } catch (const utils::TemplateError&) {
      if (!p.arith || number) Fail(p.name, value, "refused");
      continue;
    }
    if (p.arith && !number) Fail(p.name, value, filled);
    const std::string mark = std::string("--") + p.name + "--";
    // A subshell each: no place sees the variables of another.
    script += "echo '" + mark + "'\n(\n" + filled + "\n)\n";
    want += mark + "\n" + p.want(number.value_or(0), value) + "\n";
  }
  const std::string got = bash.Run(script);
  if (got != want) Fail("bash output", value, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 3) == 3) {
    // Bytes bash cannot hold in a script's text.
    if (rest.find('\0') == std::string_view::npos) UnderBash(std::string(rest));
    return 0;
  }
  if (data[0] & 1) {
    Contexts(rest);
    return 0;
  }
  const auto nul = rest.find('\0');
  const std::string tmpl(rest.substr(0, nul));
  const std::string value(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));
  try {
    (void)utils::TemplateParse(tmpl, {{"v", value}, {"name", "a b"}, {"empty", ""}});
  } catch (const utils::TemplateError&) {
  } catch (const utils::ShellQuoteError&) {
  }
  return 0;
}
