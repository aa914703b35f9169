-- Tables of the console's own database. Loading the file again keeps the data.
-- Every table of a stored record starts with the audit columns of model::Model;
-- times are local DATETIME values with microseconds.

CREATE TABLE IF NOT EXISTS t_resource (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  pid BIGINT NOT NULL DEFAULT 0 COMMENT 'parent resource; 0 at the top',
  type TINYINT NOT NULL DEFAULT 0 COMMENT '1 menu, otherwise permission',
  status TINYINT NOT NULL DEFAULT 1 COMMENT '1 enabled',
  code VARCHAR(255) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  weight INT NOT NULL DEFAULT 0 COMMENT 'order among siblings, ascending',
  meta TEXT NULL COMMENT 'front-end settings, JSON text',
  PRIMARY KEY (id),
  UNIQUE KEY uk_resource_code (code),
  KEY idx_resource_pid (pid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS t_account (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  username VARCHAR(64) NOT NULL,
  password VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'hexadecimal MD5 digest',
  status TINYINT NOT NULL DEFAULT 1 COMMENT '1 enabled',
  PRIMARY KEY (id),
  UNIQUE KEY uk_account_username (username)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- An account's second factor: the one-time code secret, sealed like stored
-- passwords, active once a code confirmed it.
CREATE TABLE IF NOT EXISTS t_account_totp (
  account_id BIGINT UNSIGNED NOT NULL,
  create_time DATETIME(6) NULL,
  update_time DATETIME(6) NULL,
  secret VARCHAR(255) NOT NULL COMMENT 'sealed (enc:v1:) base32 secret',
  active TINYINT NOT NULL DEFAULT 0 COMMENT '1 once a code confirmed the secret',
  recovery_codes TEXT NULL COMMENT 'SHA-256 digests of the unused recovery codes, comma-separated',
  last_step BIGINT NOT NULL DEFAULT 0 COMMENT '30-second step of the last code taken',
  PRIMARY KEY (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Ended tokens: an account's tokens issued at or before ended_at are refused;
-- raised at sign-out, password changes and disabling.
CREATE TABLE IF NOT EXISTS t_account_token_floor (
  account_id BIGINT UNSIGNED NOT NULL,
  ended_at BIGINT NOT NULL COMMENT 'milliseconds since the epoch',
  update_time DATETIME(6) NULL,
  PRIMARY KEY (account_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS t_role (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  status INT NOT NULL DEFAULT 1 COMMENT '1 enabled',
  name VARCHAR(255) NOT NULL DEFAULT '',
  remark VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Grants are only inserted and deleted; equal rows are allowed.
CREATE TABLE IF NOT EXISTS t_account_role (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  account_id BIGINT UNSIGNED NOT NULL,
  role_id BIGINT UNSIGNED NOT NULL,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_account_role_account (account_id),
  KEY idx_account_role_role (role_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS t_role_resource (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  role_id BIGINT UNSIGNED NOT NULL,
  resource_id BIGINT UNSIGNED NOT NULL,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_role_resource_role (role_id),
  KEY idx_role_resource_resource (resource_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS t_machine (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  ip VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'address or host name',
  username VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(1024) NOT NULL DEFAULT '' COMMENT 'SSH password, encrypted',
  port INT NOT NULL DEFAULT 22,
  private_key TEXT NOT NULL DEFAULT '' COMMENT 'SSH private key, encrypted',
  passphrase VARCHAR(1024) NOT NULL DEFAULT '' COMMENT 'passphrase of the private key, encrypted',
  tag VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'group the machine is listed under',
  PRIMARY KEY (id),
  KEY idx_machine_tag (tag)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
-- Installations made before keys could be stored.
ALTER TABLE t_machine ADD COLUMN IF NOT EXISTS private_key TEXT NOT NULL DEFAULT '' COMMENT 'SSH private key, encrypted';
ALTER TABLE t_machine ADD COLUMN IF NOT EXISTS passphrase VARCHAR(1024) NOT NULL DEFAULT '' COMMENT 'passphrase of the private key, encrypted';
ALTER TABLE t_machine ADD COLUMN IF NOT EXISTS tag VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'group the machine is listed under';
CREATE INDEX IF NOT EXISTS idx_machine_tag ON t_machine (tag);

CREATE TABLE IF NOT EXISTS t_machine_file (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  machine_id BIGINT UNSIGNED NOT NULL,
  type INT NOT NULL DEFAULT 0,
  path VARCHAR(4096) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_machine_file_machine (machine_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- machine_id 9999999 marks a script shared by all machines.
CREATE TABLE IF NOT EXISTS t_machine_script (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  machine_id BIGINT UNSIGNED NOT NULL,
  type INT NOT NULL DEFAULT 0,
  description VARCHAR(1024) NOT NULL DEFAULT '',
  script MEDIUMTEXT NULL COMMENT 'template text',
  PRIMARY KEY (id),
  KEY idx_machine_script_machine (machine_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Registered through the console or maintained directly in the table.
CREATE TABLE IF NOT EXISTS t_db (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  type VARCHAR(32) NOT NULL DEFAULT 'mysql' COMMENT 'driver name',
  host VARCHAR(255) NOT NULL DEFAULT '',
  port INT NOT NULL DEFAULT 3306,
  network VARCHAR(32) NOT NULL DEFAULT 'tcp',
  username VARCHAR(255) NOT NULL DEFAULT '',
  password VARCHAR(1024) NOT NULL DEFAULT '',
  `database` VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One saved text per database, kind and creator.
CREATE TABLE IF NOT EXISTS t_db_sql (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  db_id BIGINT UNSIGNED NOT NULL,
  type INT NOT NULL DEFAULT 0,
  `sql` MEDIUMTEXT NULL,
  PRIMARY KEY (id),
  KEY idx_db_sql_owner (db_id, type, creator_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The statements each operator ran in the database console, the newest 200
-- per database and operator.
CREATE TABLE IF NOT EXISTS t_db_query_history (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  db_id BIGINT UNSIGNED NOT NULL,
  `sql` MEDIUMTEXT NULL,
  row_count BIGINT NOT NULL DEFAULT 0,
  elapsed_ms BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_db_query_history_owner (db_id, creator_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Named statements each operator keeps per database.
CREATE TABLE IF NOT EXISTS t_db_saved_query (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  db_id BIGINT UNSIGNED NOT NULL,
  name VARCHAR(64) NOT NULL,
  `sql` MEDIUMTEXT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uk_db_saved_query_name (db_id, creator_id, name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Status samples the server takes of every machine; kept for
-- server.status-retention-days, thinned to one per 10 minutes after a day.
CREATE TABLE IF NOT EXISTS t_machine_sample (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  machine_id BIGINT UNSIGNED NOT NULL,
  sample_time DATETIME(6) NOT NULL,
  reachable TINYINT NOT NULL DEFAULT 0,
  error VARCHAR(1024) NOT NULL DEFAULT '' COMMENT 'why the machine could not be read',
  cpu_us DOUBLE NOT NULL DEFAULT 0,
  cpu_sy DOUBLE NOT NULL DEFAULT 0,
  cpu_id DOUBLE NOT NULL DEFAULT 0,
  cpu_wa DOUBLE NOT NULL DEFAULT 0,
  mem_total BIGINT NOT NULL DEFAULT 0 COMMENT 'KiB',
  mem_used BIGINT NOT NULL DEFAULT 0,
  mem_avail BIGINT NOT NULL DEFAULT 0,
  swap_total BIGINT NOT NULL DEFAULT 0,
  swap_used BIGINT NOT NULL DEFAULT 0,
  load1 DOUBLE NOT NULL DEFAULT 0,
  load5 DOUBLE NOT NULL DEFAULT 0,
  load15 DOUBLE NOT NULL DEFAULT 0,
  tasks INT NOT NULL DEFAULT 0,
  users INT NOT NULL DEFAULT 0,
  cores INT NOT NULL DEFAULT 0,
  uptime VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_machine_sample_machine_time (machine_id, sample_time),
  KEY idx_machine_sample_machine_reachable (machine_id, reachable, sample_time),
  KEY idx_machine_sample_time (sample_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Runs of a stored script on one or more machines, and each machine's part.
CREATE TABLE IF NOT EXISTS t_script_run (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  script_id BIGINT UNSIGNED NOT NULL,
  script_name VARCHAR(255) NOT NULL DEFAULT '',
  params TEXT NULL COMMENT 'the run parameters as given, a JSON object',
  parallel INT NOT NULL DEFAULT 0,
  timeout_seconds INT NOT NULL DEFAULT 0,
  targets INT NOT NULL DEFAULT 0,
  state VARCHAR(16) NOT NULL DEFAULT '' COMMENT 'running, done, cancelled, lost',
  instance VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'the console instance that runs it',
  end_time DATETIME(6) NULL,
  PRIMARY KEY (id),
  KEY idx_script_run_create (create_time),
  KEY idx_script_run_instance_state (instance, state)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS t_script_run_target (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NULL,
  creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  creator VARCHAR(64) NOT NULL DEFAULT '',
  update_time DATETIME(6) NULL,
  modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  modifier VARCHAR(64) NOT NULL DEFAULT '',
  run_id BIGINT UNSIGNED NOT NULL,
  machine_id BIGINT UNSIGNED NOT NULL,
  machine_name VARCHAR(255) NOT NULL DEFAULT '',
  state VARCHAR(16) NOT NULL DEFAULT '' COMMENT 'waiting, running, ok, failed, cancelled, timedout, lost',
  exit_status INT NULL,
  start_time DATETIME(6) NULL,
  end_time DATETIME(6) NULL,
  output MEDIUMBLOB NULL COMMENT 'the end of the output, at most script-run-keep-bytes',
  output_bytes BIGINT UNSIGNED NOT NULL DEFAULT 0 COMMENT 'bytes of output in all',
  error VARCHAR(4096) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY idx_script_run_target_run (run_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The operation log as data: one row per logged request, kept for
-- server.oplog-retention-days.
CREATE TABLE IF NOT EXISTS t_op_log (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  create_time DATETIME(6) NOT NULL COMMENT 'when the request ended',
  account_id BIGINT UNSIGNED NOT NULL DEFAULT 0 COMMENT '0: no one signed in',
  account_name VARCHAR(64) NOT NULL DEFAULT '',
  client_addr VARCHAR(64) NOT NULL DEFAULT '',
  method VARCHAR(16) NOT NULL DEFAULT '',
  route VARCHAR(2048) NOT NULL DEFAULT '',
  description VARCHAR(255) NOT NULL DEFAULT '',
  params MEDIUMTEXT NULL COMMENT 'as the log line shows them, JSON',
  result_code INT NOT NULL DEFAULT 200,
  result_msg TEXT NULL,
  duration_ms BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_op_log_time (create_time),
  KEY idx_op_log_account (account_name, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The index of web-terminal recordings: one row per terminal, opened with it
-- and closed when it ends; the recording's file lies below
-- server.recording-dir. Kept for server.recording-retention-days.
CREATE TABLE IF NOT EXISTS t_terminal_session (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  machine_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  machine_name VARCHAR(255) NOT NULL DEFAULT '',
  account_id BIGINT UNSIGNED NOT NULL DEFAULT 0,
  account_name VARCHAR(64) NOT NULL DEFAULT '',
  client_addr VARCHAR(64) NOT NULL DEFAULT '',
  start_time DATETIME(6) NOT NULL,
  end_time DATETIME(6) NULL COMMENT 'null while open',
  end_reason VARCHAR(32) NOT NULL DEFAULT '' COMMENT 'closed, exit, disconnected, killed, lost',
  cols INT NOT NULL DEFAULT 0,
  `rows` INT NOT NULL DEFAULT 0,
  bytes BIGINT NOT NULL DEFAULT 0 COMMENT 'cast text recorded, before compression',
  file_name VARCHAR(255) NOT NULL DEFAULT '',
  instance VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'the console instance that holds the terminal',
  PRIMARY KEY (id),
  KEY idx_terminal_session_start (start_time),
  KEY idx_terminal_session_open (instance, end_time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
