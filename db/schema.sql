-- The service database. No program creates these tables: installations and tests
-- create the database from this file. INSERT statements name no columns, so the
-- column order of each table is fixed.

-- Every web request opens its own connection and most of them write (a login,
-- a session's sliding expiry). With a rollback journal, concurrent FastCGI
-- processes queue on the file lock; write-ahead logging lets readers go on
-- while one process writes, and the mode stays with the file.
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS users (
  id                 TEXT NOT NULL PRIMARY KEY,
  login              TEXT NOT NULL UNIQUE,
  password           TEXT,
  password_hash_type TEXT,
  owner_id           TEXT
);
CREATE INDEX IF NOT EXISTS users_owner ON users(owner_id);

CREATE TABLE IF NOT EXISTS applications (
  id                   TEXT NOT NULL PRIMARY KEY,
  name                 TEXT,
  display_name         TEXT,
  version              TEXT,
  capabilities         TEXT,
  cert                 TEXT,
  cert_old             TEXT,
  restore_password_url TEXT,
  change_password_url  TEXT,
  url                  TEXT
);

CREATE TABLE IF NOT EXISTS users_sessions (
  id                TEXT NOT NULL PRIMARY KEY,
  user_id           TEXT,
  last_access       INTEGER,
  expiration_period INTEGER
);
CREATE INDEX IF NOT EXISTS users_sessions_user ON users_sessions(user_id);
-- Serves the purge of expired sessions, which filters on this sum.
CREATE INDEX IF NOT EXISTS users_sessions_expiry ON users_sessions(last_access + expiration_period);

CREATE TABLE IF NOT EXISTS users_domain_sessions (
  id         TEXT NOT NULL PRIMARY KEY,
  session_id TEXT,
  domain     TEXT,
  UNIQUE (session_id, domain)
);
