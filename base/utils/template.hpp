#pragma once
// Filling a stored script's text with the parameters of a run.
//
// The text is a template in the double-brace language; actions stand between
// "{{" and "}}":
//
//   {{.name}}                          the value of name; "<no value>" when it is not given
//   {{/* a comment */}}                nothing
//   {{if .name}} A {{else}} B {{end}}  A when name has a non-empty value, else B ({{else}} optional)
//   {{- ...}}  {{... -}}               also drop the white space before / after the action
//
// The trim markers need white space between them and the action's content
// ("{{- .name -}}"). Every value goes in quoted for the place of the script's
// command line where it stands (see shell_quote.hpp), so the shell reads it
// as data and never as code; where the shell evaluates arithmetic only a
// whole number stands, unquoted.
//
// A malformed template (an action without its closing braces, an unknown
// action, an {{if}} without {{end}}) or a value that cannot stand where it is
// raises TemplateError, whose text starts "template: tmpl:LINE: ".
#include <map>
#include <stdexcept>
#include <string>

namespace utils {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The template str filled with vars, each value quoted for the shell.
std::string TemplateParse(const std::string& str, const std::map<std::string, std::string>& vars);

}  // namespace utils
