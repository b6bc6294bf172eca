#include "sqlite3x/sqlite3x.hpp"

namespace sqlite3x {

sqlite3_transaction::sqlite3_transaction(sqlite3_connection& connection, bool start)
    : connection(connection), active(false) {
  if (start) begin();
}

sqlite3_transaction::~sqlite3_transaction() {
  if (!active) return;
  try {
    rollback();
  } catch (...) {
    // Nothing may escape a destructor; SQLite rolls back on close anyway.
  }
}

void sqlite3_transaction::begin() {
  connection.executenonquery("begin;");
  active = true;
}

void sqlite3_transaction::commit() {
  connection.executenonquery("commit;");
  active = false;
}

void sqlite3_transaction::rollback() {
  connection.executenonquery("rollback;");
  active = false;
}

}  // namespace sqlite3x
