#pragma once
// The statements the browser console runs as reads.
#include <string_view>

namespace db {

/// Whether sql is a statement of the reading kinds: its first word (after
/// blanks, comments and opening parentheses; words of executable comments
/// count) is SELECT, WITH, SHOW, EXPLAIN, DESC or DESCRIBE, in any letter
/// case. EXPLAIN ANALYZE, which runs the statement, is not. A read that
/// reaches the database host's files (ReachesServerFiles) is not either.
/// The read-only session refuses what such a statement would still change.
bool IsConsoleRead(std::string_view sql);

}  // namespace db
