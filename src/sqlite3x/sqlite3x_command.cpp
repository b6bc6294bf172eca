/*
 * Prepares one SQL statement on a connection, binds parameters to it and runs it through readers.
 * Each constructor logs the SQL at debug level and then prepares it, passing SQLite either -1 for
 * NUL-terminated text or a byte count taken from the string. The bind overloads log the value,
 * except for secrets, BLOBs and UTF-16 text, and turn any non-OK result into an exception through
 * raise_sqlite_error. executereader hands out a sqlite3_reader that shares this statement, and the
 * execute* helpers step it once. The destructor finalizes the statement, so no reader may outlive
 * its command.
 */
#include <sqlite3.h>

#include <boost/format.hpp>

#include "log.h"
#include "sqlite3x/sqlite3x.hpp"

namespace sqlite3x {

namespace {

// UTF-8 rendering of UTF-16 text for the log; an unpaired surrogate becomes U+FFFD.
std::string narrow(const char16_t* text, size_t units) {
  std::string out;
  // Reserving one byte per unit is a lower bound: a single unit becomes 1 to 3 bytes, and a pair
  // of units becomes 4 bytes.
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one joins into one code point; for example D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      // Skip the low surrogate that was just consumed.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // This is a lone surrogate: a low one on its own, or a high one that ends the text or is not
      // followed by a low one.
      c = 0xFFFD;
    }
    // The byte count depends on the code point: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000,
    // 4 otherwise; for example U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void log_query(const std::string& sql) {
  // The format string is built only when debug logging is on.
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("SQL query: %s") % sql);
}

}  // namespace

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const char* sql)
    : connection(connection), statement(nullptr), reader_count(0), column_count(0) {
  log_query(sql);
  // A length of -1 makes SQLite read up to the NUL terminator.
  prepare(sql, -1, false);
}

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const std::string& sql)
    : connection(connection), statement(nullptr), reader_count(0), column_count(0) {
  log_query(sql);
  prepare(sql.data(), static_cast<int>(sql.size()), false);
}

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const char16_t* sql)
    : connection(connection), statement(nullptr), reader_count(0), column_count(0) {
  // The log_enabled test also skips the UTF-16 to UTF-8 conversion when debug logging is off.
  if (log_enabled(LEVEL_DEBUG)) log_query(narrow(sql, std::char_traits<char16_t>::length(sql)));
  prepare(sql, -1, true);
}

sqlite3_command::sqlite3_command(sqlite3_connection& connection, const std::u16string& sql)
    : connection(connection), statement(nullptr), reader_count(0), column_count(0) {
  if (log_enabled(LEVEL_DEBUG)) log_query(narrow(sql.data(), sql.size()));
  // sqlite3_prepare16_v2 takes bytes, not units, so 10 char16_t units are passed as 20.
  prepare(sql.data(), static_cast<int>(sql.size() * 2), true);
}

sqlite3_command::~sqlite3_command() { sqlite3_finalize(statement); }

void sqlite3_command::prepare(const void* sql, int bytes, bool wide) {
  // Throws database_error before a null db handle can reach SQLite.
  connection.ensure_open();
  // prepare_v2 re-prepares by itself after a schema change made by another
  // process and reports SQLite's real message; read() still turns every
  // failure while stepping into database_error.
  int result = wide ? sqlite3_prepare16_v2(connection.db, sql, bytes, &statement, nullptr)
                    : sqlite3_prepare_v2(connection.db, static_cast<const char*>(sql), bytes, &statement,
                                         nullptr);
  if (result != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
    raise_sqlite_error(connection);
  }
  // The count is cached so the reader can check indexes without asking SQLite; a SELECT of three
  // columns gives 3, and a statement that returns no data gives 0.
  column_count = sqlite3_column_count(statement);
}

// raise_sqlite_error picks the exception type from the connection's current error code.
void sqlite3_command::check_bind(int result) {
  if (result != SQLITE_OK) raise_sqlite_error(connection);
}

// SQLite numbers parameters from 1, while reader columns start at 0.
void sqlite3_command::bind(int index) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): NULL") % index);
  check_bind(sqlite3_bind_null(statement, index));
}

void sqlite3_command::bind(int index, int value) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): %2%") % index % value);
  check_bind(sqlite3_bind_int(statement, index, value));
}

void sqlite3_command::bind(int index, long long value) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): %2%") % index % value);
  check_bind(sqlite3_bind_int64(statement, index, value));
}

// A long goes through the 64-bit overload, so it is never narrowed to int.
void sqlite3_command::bind(int index, long value) { bind(index, static_cast<long long>(value)); }

void sqlite3_command::bind(int index, double value) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): %2%") % index % value);
  check_bind(sqlite3_bind_double(statement, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may be freed as soon as
// this returns.
void sqlite3_command::bind_text_unlogged(int index, const char* data, int length) {
  check_bind(sqlite3_bind_text(statement, index, data, length, SQLITE_TRANSIENT));
}

void sqlite3_command::bind(int index, const char* data, int length) {
  // A negative length makes SQLite read up to the NUL, but the log line then shows empty text.
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("\tbind (%1%): %2%") % index % std::string(data, length < 0 ? 0 : length));
  bind_text_unlogged(index, data, length);
}

void sqlite3_command::bind(int index, const std::string& text) {
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("\tbind (%1%): %2%") % index % text.c_str());
  bind_text_unlogged(index, text.data(), static_cast<int>(text.size()));
}

// Binds the same way as the std::string overload; only the log line differs and shows *** in place
// of the value.
void sqlite3_command::bind_secret(int index, const std::string& text) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): ***") % index);
  bind_text_unlogged(index, text.data(), static_cast<int>(text.size()));
}

void sqlite3_command::bind(int index, const void* data, int length) {
  if (log_enabled(LEVEL_DEBUG)) log(LEVEL_DEBUG, boost::format("\tbind (%1%): BLOB") % index);
  check_bind(sqlite3_bind_blob(statement, index, data, length, SQLITE_TRANSIENT));
}

// byte_length counts bytes, two per char16_t unit; UTF-16 binds write no log line.
void sqlite3_command::bind(int index, const char16_t* data, int byte_length) {
  check_bind(sqlite3_bind_text16(statement, index, data, byte_length, SQLITE_TRANSIENT));
}

void sqlite3_command::bind(int index, const std::u16string& text) {
  check_bind(sqlite3_bind_text16(statement, index, text.data(), static_cast<int>(text.size() * 2),
                                 SQLITE_TRANSIENT));
}

// Each reader raises reader_count, and the statement is reset only when the last reader closes.
sqlite3_reader sqlite3_command::executereader() {
  log(LEVEL_DEBUG, "SQL execution started");
  return sqlite3_reader(this);
}

// A single step runs an INSERT, UPDATE or DDL statement to completion; for a SELECT it fetches
// only the first row. When the reader is destroyed the statement is reset, so the command can run
// again with the same bindings.
void sqlite3_command::executenonquery() {
  sqlite3_reader reader = executereader();
  reader.read();
}

template <typename R, typename Getter>
R sqlite3_command::execute_scalar(Getter getter) {
  sqlite3_reader reader = executereader();
  // A statement that yields no row throws instead of returning a default value.
  if (!reader.read()) throw database_error("nothing to read");
  return (reader.*getter)(0);
}

int sqlite3_command::executeint() { return execute_scalar<int>(&sqlite3_reader::getint); }
long long sqlite3_command::executeint64() { return execute_scalar<long long>(&sqlite3_reader::getint64); }
double sqlite3_command::executedouble() { return execute_scalar<double>(&sqlite3_reader::getdouble); }
std::string sqlite3_command::executestring() { return execute_scalar<std::string>(&sqlite3_reader::getstring); }
std::u16string sqlite3_command::executestring16() {
  return execute_scalar<std::u16string>(&sqlite3_reader::getstring16);
}
// The BLOB bytes are returned raw inside a std::string and may include NULs.
std::string sqlite3_command::executeblob() { return execute_scalar<std::string>(&sqlite3_reader::getblob); }

}  // namespace sqlite3x
