#pragma once
// Statements of the console that would reach files on the database server's host.
#include <string_view>

namespace db {

/// Whether sql writes a file on the database host (SELECT ... INTO OUTFILE,
/// INTO DUMPFILE) or reads one (LOAD_FILE(...), also as `load_file` and with
/// blanks or comments before the parenthesis), in any letter case. Words in
/// string literals, quoted names and ordinary comments do not count; the text
/// of executable comments does. Both readings of a backslash in a string
/// literal are tried, so the server's SQL mode cannot hide either form.
bool ReachesServerFiles(std::string_view sql);

}  // namespace db
