/*
 * A reader is a handle on its command's prepared statement. Copies share that statement, and
 * command->reader_count counts the live handles so the statement is reset only when the last one
 * closes. read steps the statement one row at a time, and the get* methods read the current row by
 * 0-based column index, checked against the count cached at prepare time. Each reader holds a raw
 * pointer to its command, so the command must outlive every reader.
 */
#include <sqlite3.h>

#include "sqlite3x/sqlite3x.hpp"

namespace sqlite3x {

sqlite3_reader::sqlite3_reader() : command(nullptr) {}

sqlite3_reader::sqlite3_reader(sqlite3_command* command) : command(command) {
  if (command) ++command->reader_count;
}

sqlite3_reader::sqlite3_reader(const sqlite3_reader& other) : command(other.command) {
  if (command) ++command->reader_count;
}

sqlite3_reader& sqlite3_reader::operator=(const sqlite3_reader& other) {
  // Without this guard, close() could bring the count to zero and reset the statement before it is
  // raised again.
  if (this == &other) return *this;
  close();
  command = other.command;
  if (command) ++command->reader_count;
  return *this;
}

sqlite3_reader::~sqlite3_reader() { close(); }

void sqlite3_reader::close() {
  // A default-constructed or already closed reader has nothing to release, so calling close twice
  // is harmless.
  if (!command) return;
  // The statement is shared: only the last reader resets it (bindings stay).
  if (--command->reader_count == 0) sqlite3_reset(command->statement);
  // After this, every other method throws "reader is closed".
  command = nullptr;
}

void sqlite3_reader::check_open() const {
  if (!command) throw database_error("reader is closed");
}

void sqlite3_reader::check_index(int index) const {
  check_open();
  // With two columns, only indexes 0 and 1 pass.
  if (index < 0 || index >= command->column_count) throw std::out_of_range("index out of range");
}

bool sqlite3_reader::read() {
  check_open();
  // A text without a statement (empty, or only a comment) has nothing to run.
  if (!command->statement) return false;
  const int rc = sqlite3_step(command->statement);
  switch (rc) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      // Whatever the step reports (a violated uniqueness, a busy database),
      // callers see database_error; its code tells a refused row from the rest.
      throw database_error(sqlite3_errmsg(command->connection.db), rc);
  }
}

void sqlite3_reader::reset() {
  check_open();
  // Rewinds the statement to its first row; bound values are kept.
  if (sqlite3_reset(command->statement) != SQLITE_OK) raise_sqlite_error(command->connection);
}

bool sqlite3_reader::isnull(int index) {
  check_index(index);
  return sqlite3_column_type(command->statement, index) == SQLITE_NULL;
}

int sqlite3_reader::getint(int index) {
  check_index(index);
  // SQLite converts the stored value, so a NULL column reads as 0; use isnull to tell them apart.
  return sqlite3_column_int(command->statement, index);
}

long long sqlite3_reader::getint64(int index) {
  check_index(index);
  return sqlite3_column_int64(command->statement, index);
}

double sqlite3_reader::getdouble(int index) {
  check_index(index);
  return sqlite3_column_double(command->statement, index);
}

std::string sqlite3_reader::getstring(int index) {
  check_index(index);
  // Text first, then its length: the conversion to text may change the byte count.
  const unsigned char* text = sqlite3_column_text(command->statement, index);
  int bytes = sqlite3_column_bytes(command->statement, index);
  // A NULL column gives a null pointer and so an empty string, the same as ''; isnull tells them
  // apart.
  return text ? std::string(reinterpret_cast<const char*>(text), bytes) : std::string();
}

std::u16string sqlite3_reader::getstring16(int index) {
  check_index(index);
  const void* text = sqlite3_column_text16(command->statement, index);
  int bytes = sqlite3_column_bytes16(command->statement, index);
  // bytes16 counts bytes, so halving it gives char16_t units.
  return text ? std::u16string(static_cast<const char16_t*>(text), bytes / 2) : std::u16string();
}

std::string sqlite3_reader::getblob(int index) {
  check_index(index);
  const void* data = sqlite3_column_blob(command->statement, index);
  int bytes = sqlite3_column_bytes(command->statement, index);
  return data ? std::string(static_cast<const char*>(data), bytes) : std::string();
}

std::string sqlite3_reader::getcolname(int index) {
  check_index(index);
  const char* name = sqlite3_column_name(command->statement, index);
  return name ? name : "";
}

std::u16string sqlite3_reader::getcolname16(int index) {
  check_index(index);
  const void* name = sqlite3_column_name16(command->statement, index);
  return name ? static_cast<const char16_t*>(name) : u"";
}

}  // namespace sqlite3x
