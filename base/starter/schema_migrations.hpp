#pragma once
// The console's own tables, versioned: numbered SQL steps (db/migrations/
// NNNN_name.sql, built into the binary) and the table t_schema_version that
// holds one row per step applied.
//
// Applying takes a named lock of the database server first, so that several
// instances starting or upgrading together wait for each other and every
// step runs exactly once. A database made before the table existed counts as
// version 0: the first step (the baseline, made only of statements that keep
// what exists) brings it to version 1 without losing data.
#include "base/starter/refused_start.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace model { struct DbOptions; }

namespace starter {

struct Migration {
  int Version = 0;
  std::string_view Name;
  std::string_view Sql;
};

/// The steps built into this binary, in order, numbered 1, 2, ... without gaps.
std::span<const Migration> BuiltInMigrations();

/// The version a database has once every built-in step ran.
int LatestSchemaVersion();

/// A database whose version is newer than the steps this binary knows: an
/// older binary must not write into tables it does not know the shape of.
struct SchemaTooNew : RefusedStart {
  SchemaTooNew(int database, int known);
  int Database;
  int Known;
};

struct MigrationOutcome {
  int From = 0;  // the version found (0: no version table)
  int To = 0;    // the version left
};

/// The named lock that MigrateSchema holds for the database schema.
std::string SchemaLockName(std::string_view schema);

/// Applies the steps that the database of options lacks, in order, under the
/// named lock. Throws SchemaTooNew (nothing changed) for a newer database,
/// model::DbError when a statement fails (the steps before it stay applied
/// and recorded) or when the lock is not granted within lockWaitSeconds.
MigrationOutcome MigrateSchema(const model::DbOptions& options, std::span<const Migration> steps,
                               unsigned lockWaitSeconds = 600);

/// The statements of one step's text, without the separating semicolons,
/// blank and comment-only pieces left out.
std::vector<std::string_view> SplitStatements(std::string_view sql);

/// SQL that makes a fresh database at the latest version: every step and its
/// row in t_schema_version (for loading with a command-line client).
std::string FreshSchemaSql(std::span<const Migration> steps);

}  // namespace starter
