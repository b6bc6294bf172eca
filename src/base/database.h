#ifndef VELK_BASE_DATABASE_H
#define VELK_BASE_DATABASE_H

#include <memory>
#include <string>

#include "sqlite3x/sqlite3x.hpp"

// How long a statement waits for a locked database before it fails.
const int DB_LOCK_TIMEOUT = 10000;

// Opens the connection every front end uses for one request (one run of olmarde):
// the database file at `path`, busy timeout DB_LOCK_TIMEOUT ms, "PRAGMA synchronous = OFF".
// Storage failures raise the sqlite3x error classes.
std::unique_ptr<sqlite3x::sqlite3_connection> open_database(const std::string& path);

// For a process that serves many requests on one database: keeps `path` open
// for the rest of the process (in place of any path kept before; "" keeps
// none), so that the connections open_database makes for it share one cache.
// Each still is a fresh connection with its own settings. A file removed or
// replaced at `path` is noticed by the next open_database, which then keeps
// the new one. Meant for a process with one request connection at a time: two
// open at once share table locks, and one writing while the other reads a
// table fails at once as locked instead of waiting.
void keep_database_open(const std::string& path);

#endif
