/*
 * Tests utils::TemplateParse, which fills a shell script template from a map of named values and
 * quotes each value to suit the place it lands in. TemplateParse.Fills compares finished texts,
 * while Malformed and RefusedPlaces expect a utils::TemplateError and compare its whole message,
 * line number included. Malformed covers faults in the template's own text; RefusedPlaces covers
 * well-formed templates where a value cannot be put at that spot. Wording changes in the messages
 * therefore break these tests.
 */
#include "base/utils/template.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Vars = std::map<std::string, std::string>;

// Builds the deep nesting rows. 100 nested ifs must fill and 101 must fail, so the two tests
// together fix the limit on both sides.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

/// Filling: lookups, missing names, comments, trim markers and conditions.
TEST(TemplateParse, Fills) {
  // A lookup standing alone gets single quotes around its value; inside quotes that the template
  // already has, none are added. Two adjacent lookups give 'x''x', which the shell joins into one
  // word. An empty value still yields '', so the argument does not vanish from the command. A
  // missing name is filled with the text <no value> and is no error.
  struct Row {
    const char* name;
    std::string tmpl;
    // For a condition, a missing name and an empty value are both false. Any other text is true,
    // even "0", as the row "if else true" shows.
    Vars vars;
    // A trim marker removes blanks, tabs and line breaks on its side, up to the next other text.
    // In "x\n{{- if .a -}}\n  y\n{{- end}}\n" only the final line break has no marker beside it,
    // which leaves "xy\n".
    std::string want;
  } rows[] = {
      {"plain text is copied", "ls -l /tmp\n", {}, "ls -l /tmp\n"},
      {"empty template", "", {}, ""},
      {"lookup as one word", "echo {{.name}}", {{"name", "abc"}}, "echo 'abc'"},
      {"lookup with blanks inside the braces", "echo {{ .name }}", {{"name", "abc"}}, "echo 'abc'"},
      {"lookup inside double quotes", "echo \"{{.name}}\"", {{"name", "abc"}}, "echo \"abc\""},
      {"lookup inside single quotes", "echo '{{.name}}'", {{"name", "abc"}}, "echo 'abc'"},
      {"two lookups", "cp {{.from}} {{.to}}", {{"from", "a"}, {"to", "b"}}, "cp 'a' 'b'"},
      {"the same name twice", "{{.a}}{{.a}}", {{"a", "x"}}, "'x''x'"},
      {"a name of digits and underscores", "{{._1}}", {{"_1", "v"}}, "'v'"},
      {"a Chinese name", "{{.目录}}", {{"目录", "/tmp"}}, "'/tmp'"},
      {"missing name", "echo {{.name}}", {}, "echo '<no value>'"},
      {"missing name in double quotes", "echo \"{{.name}}\"", {{"other", "x"}}, "echo \"<no value>\""},
      {"empty value", "echo {{.name}}", {{"name", ""}}, "echo ''"},
      {"single brace is text", "echo { } {x}", {}, "echo { } {x}"},
      {"closing braces alone are text", "echo }}", {}, "echo }}"},
      {"comment", "a{{/* note */}}b", {}, "ab"},
      {"comment over lines", "a{{/* line 1\nline 2 */}}b", {}, "ab"},
      {"comment with trims", "a \n {{- /* note */ -}} \n b", {}, "ab"},
      {"left trim", "echo   \n\t {{- .x}}", {{"x", "v"}}, "echo'v'"},
      {"right trim", "{{.x -}} \n\t done", {{"x", "v"}}, "'v'done"},
      {"both trims", "a  {{- .x -}}  b", {{"x", "v"}}, "a'v'b"},
      {"if true", "{{if .x}}yes{{end}}", {{"x", "1"}}, "yes"},
      {"if empty", "{{if .x}}yes{{end}}", {{"x", ""}}, ""},
      {"if missing", "{{if .x}}yes{{end}}", {}, ""},
      {"if else true", "{{if .x}}yes{{else}}no{{end}}", {{"x", "0"}}, "yes"},
      {"if else false", "{{if .x}}yes{{else}}no{{end}}", {}, "no"},
      {"value inside if", "{{if .x}}echo {{.x}}{{else}}echo none{{end}}", {{"x", "a b"}}, "echo 'a b'"},
      {"nested ifs", "{{if .a}}A{{if .b}}B{{else}}b{{end}}{{else}}-{{end}}", {{"a", "1"}}, "Ab"},
      {"ifs nested 100 deep", repeat("{{if .x}}", 100) + "deep" + repeat("{{end}}", 100), {{"x", "1"}}, "deep"},
      {"if with trims", "x\n{{- if .a -}}\n  y\n{{- end}}\n", {{"a", "1"}}, "xy\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utils::TemplateParse(r.tmpl, r.vars), r.want);
  }
}

/// Every malformed form fails with the template's name and the line of the
/// action at fault, and is no business error.
TEST(TemplateParse, Malformed) {
  struct Row {
    const char* name;
    std::string tmpl;
    std::string want;
  } rows[] = {
      {"open braces without closing ones", "echo {{.name", "template: tmpl:1: unclosed action"},
      {"unclosed on a later line", "a\nb\necho {{.name\n", "template: tmpl:3: unclosed action"},
      {"unknown action", "{{foo}}", "template: tmpl:1: unknown action {{foo}}"},
      {"unknown function call", "{{printf \"%s\" .x}}", "template: tmpl:1: unknown action {{printf \"%s\" .x}}"},
      {"the whole data", "{{.}}", "template: tmpl:1: unknown action {{.}}"},
      {"a chained field", "{{.a.b}}", "template: tmpl:1: unknown action {{.a.b}}"},
      {"a dash without a blank", "a {{-.x}}", "template: tmpl:1: unknown action {{-.x}}"},
      {"empty action", "{{}}", "template: tmpl:1: empty action"},
      {"blank action", "x\n{{  }}", "template: tmpl:2: empty action"},
      {"unclosed if", "{{if .x}}a", "template: tmpl:1: unexpected EOF: {{if .x}} of line 1 has no {{end}}"},
      {"unclosed inner if", "{{if .x}}\n{{if .y}}{{end}}\n{{if .z}}\n",
       "template: tmpl:4: unexpected EOF: {{if .z}} of line 3 has no {{end}}"},
      {"if without a value", "{{if x}}{{end}}", "template: tmpl:1: {{if}} needs a value like .name, not \"x\""},
      {"end without if", "a\n{{end}}", "template: tmpl:2: unexpected {{end}}"},
      {"else without if", "{{else}}", "template: tmpl:1: unexpected {{else}}"},
      {"if nested too deep", repeat("{{if .x}}", 101), "template: tmpl:1: {{if}} nested more than 100 deep"},
      {"two elses", "{{if .x}}{{else}}{{else}}{{end}}", "template: tmpl:1: unexpected {{else}}"},
      {"unclosed comment", "{{/* note", "template: tmpl:1: unclosed comment"},
      {"text after a comment", "{{/* note */ .x}}", "template: tmpl:1: comment ends before closing delimiter"},
      {"comment not at the start", "{{ /* note */}}", "template: tmpl:1: unknown action {{/* note */}}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      // The name x always has a value here, so a failure comes from the template's text and not
      // from a missing value.
      utils::TemplateParse(r.tmpl, {{"x", "1"}});
      // Reached only if nothing was thrown; without it a template accepted by mistake would pass
      // the test.
      ADD_FAILURE() << "no error";
    } catch (const utils::TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), r.want);
    }
  }
}

/// A value that no quoting keeps data where it stands fails the fill.
TEST(TemplateParse, RefusedPlaces) {
  // In these places the usual quotes would not hold the value together. After a backslash the
  // opening quote itself is escaped, a line break ends a shell comment so that the rest becomes a
  // command, and in a here-document quotes are ordinary characters. Bash also evaluates the
  // operands of -eq inside [[ ]] as arithmetic, which can run a command held in an array index.
  struct Row {
    const char* name;
    std::string tmpl;
    // Some places refuse even a harmless "a", others depend on the value: a here-document takes
    // text but neither a line break nor a line equal to its delimiter.
    std::string value;
    // The last here-document row and the -eq row expect a message without a line number or the
    // name of the action.
    std::string want;
  } rows[] = {
      {"after a backslash", "echo \\{{.x}}", "a", "template: tmpl:1: executing {{.x}}: a value cannot follow a backslash"},
      {"after a dollar sign", "echo ${{.x}}", "a", "template: tmpl:1: executing {{.x}}: a value cannot follow a \"$\""},
      {"after a dollar sign in quotes", "echo \"${{.x}}\"", "(id)",
       "template: tmpl:1: executing {{.x}}: a value cannot follow a \"$\""},
      {"here-document delimiter", "cat <<{{.x}}\nEOF\n", "EOF",
       "template: tmpl:1: executing {{.x}}: a value cannot stand in a here-document delimiter"},
      {"line break in a here-document", "cat <<EOF\n{{.x}}\nEOF\n", "a\nb",
       "template: tmpl:2: executing {{.x}}: a value with a line break cannot stand in a here-document"},
      {"line break in a comment", "# {{.x}}\n", "a\nid",
       "template: tmpl:1: executing {{.x}}: a value with a line break cannot stand in a comment"},
      {"a value ending a here-document", "cat <<EOF\n{{.x}}\nid\nEOF\n", "EOF",
       "template: tmpl: a value would end the here-document EOF early"},
      {"a word in arithmetic", "echo\necho $((1+{{.x}}))", "$(id)",
       "template: tmpl:2: executing {{.x}}: a value inside arithmetic or naming a variable must be a whole number"},
      {"a word before -eq", "[[ {{.x}} -eq 1 ]]", "x[$(id)]",
       "template: tmpl: a value that is no whole number cannot stand before -eq"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      utils::TemplateParse(r.tmpl, {{"x", r.value}});
      ADD_FAILURE() << "no error";
    } catch (const utils::TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), r.want);
    }
  }
}

}  // namespace
