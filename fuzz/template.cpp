// Script templates filled with any value. The first byte picks what is
// fuzzed:
//   even: the rest is a template and a value, split at the first NUL byte; the
//         template fills or fails with TemplateError or ShellQuoteError,
//         nothing else;
//   odd:  the rest is a value put in command text, inside "..." and inside
//         '...'; each result is read back as a POSIX shell reads that quoting
//         and must give the value exactly, with nothing left unquoted.
#include "base/utils/shell_quote.hpp"
#include "base/utils/template.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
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
