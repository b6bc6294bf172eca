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

#endif
