#include "base/database.h"

std::unique_ptr<sqlite3x::sqlite3_connection> open_database(const std::string& path) {
  auto connection = std::make_unique<sqlite3x::sqlite3_connection>(path.c_str());
  connection->setbusytimeout(DB_LOCK_TIMEOUT);
  // Several processes write one file; durability against power loss is traded for speed.
  sqlite3x::sqlite3_command pragma(*connection, "PRAGMA synchronous = OFF");
  pragma.executenonquery();
  return connection;
}
