#ifndef VELK_SQLITE3X_SQLITE3X_HPP
#define VELK_SQLITE3X_SQLITE3X_HPP

// A thin object layer over SQLite: connection, prepared command, reader over
// its rows, transaction guard and the error classes SQLite's codes map to.
// Every SQL text and every bound value is logged at debug level.
//
// Wide text is UTF-16 (std::u16string / const char16_t*), as SQLite's *16
// interfaces take it. Destroy readers before their command and commands
// before their connection.

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite3x {

class sqlite3_command;
class sqlite3_reader;
class sqlite3_connection;

// Base of the storage errors; catch it to catch all three.
class error : public std::runtime_error {
 public:
  explicit error(const char* message);
  explicit error(const std::string& message);
  ~error() override = 0;
};

// Every failure but the two below, including any failure found while a
// statement runs (a violated uniqueness too), and the wrapper's own checks.
class database_error : public error {
 public:
  explicit database_error(const char* message);
  explicit database_error(const std::string& message);
  // `code`: SQLite's result code for the failure (0 for the wrapper's own checks).
  database_error(const std::string& message, int code);
  int code() const { return code_; }
  // The statement was refused for breaking a constraint (a duplicate unique value),
  // as opposed to failing for another reason such as a database still locked.
  // Extended codes (a unique or a foreign-key violation, say) count as their primary code.
  bool is_constraint_violation() const;

 private:
  int code_ = 0;
};

// SQLITE_CONSTRAINT reported directly by SQLite (e.g. by a reset after a failed step).
class constraint_error : public error {
 public:
  explicit constraint_error(const char* message);
  explicit constraint_error(const std::string& message);
};

// SQLITE_MISUSE, or a raise without a pending error.
class programming_error : public error {
 public:
  explicit programming_error(const char* message);
  explicit programming_error(const std::string& message);
};

// Raises the error class matching the connection's current error code:
// constraint_error, programming_error (misuse, or no error at all) or database_error.
[[noreturn]] void raise_sqlite_error(const sqlite3_connection& connection);

class sqlite3_connection {
 public:
  // Receives the text of each statement SQLite runs, as written: bound values
  // are not filled in, so that no secret reaches a handler that logs.
  class trace_event_handler {
   public:
    virtual ~trace_event_handler() {}
    virtual void trace(const std::string& sql) = 0;
  };

  sqlite3_connection();
  // Opens (creating if missing) the database at `path`; database_error("unable to open database").
  explicit sqlite3_connection(const char* path);
  explicit sqlite3_connection(const char16_t* path);
  explicit sqlite3_connection(const std::string& path);
  explicit sqlite3_connection(const std::u16string& path);
  // Closes the handle, ignoring SQLite's result.
  ~sqlite3_connection();
  sqlite3_connection(const sqlite3_connection&) = delete;
  sqlite3_connection& operator=(const sqlite3_connection&) = delete;

  // Opens `path`; an already open database is closed first.
  void open(const char* path);
  void open(const char16_t* path);
  // As open(path), with sqlite3_open_v2's SQLITE_OPEN_* `flags`.
  void open(const char* path, int flags);
  // Closes an open connection; a failure raises and leaves it open.
  void close();

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int rowcount();
  long long insertid();
  // A statement that finds the database locked retries for up to `milliseconds`
  // before it fails with SQLITE_BUSY (0 or less: fail at once).
  void setbusytimeout(int milliseconds);
  // The timeout set last (0: none).
  int busytimeout() const { return busy_timeout_ms; }

  // One-statement conveniences: build a command, run the operation of the
  // same name, destroy the command. database_error("database is not open") when closed.
  void executenonquery(const char* sql);
  void executenonquery(const std::string& sql);
  void executenonquery(const char16_t* sql);
  void executenonquery(const std::u16string& sql);
  int executeint(const char* sql);
  int executeint(const std::string& sql);
  int executeint(const char16_t* sql);
  int executeint(const std::u16string& sql);
  long long executeint64(const char* sql);
  long long executeint64(const std::string& sql);
  long long executeint64(const char16_t* sql);
  long long executeint64(const std::u16string& sql);
  double executedouble(const char* sql);
  double executedouble(const std::string& sql);
  double executedouble(const char16_t* sql);
  double executedouble(const std::u16string& sql);
  std::string executestring(const char* sql);
  std::string executestring(const std::string& sql);
  std::string executestring(const char16_t* sql);
  std::string executestring(const std::u16string& sql);
  std::u16string executestring16(const char* sql);
  std::u16string executestring16(const std::string& sql);
  std::u16string executestring16(const char16_t* sql);
  std::u16string executestring16(const std::u16string& sql);
  std::string executeblob(const char* sql);
  std::string executeblob(const std::string& sql);
  std::string executeblob(const char16_t* sql);
  std::string executeblob(const std::u16string& sql);

  // The SQLite handle (nullptr when closed), for settings this class does not cover.
  sqlite3* handle() const { return db; }

  // Installs `handler` (not owned; nullptr removes it) on SQLite's statement-trace hook.
  void set_trace_handler(trace_event_handler* handler);
  static int trace_callback(unsigned event, void* connection, void* statement, void* sql);

 private:
  friend class sqlite3_command;
  friend class sqlite3_reader;
  friend void raise_sqlite_error(const sqlite3_connection&);
  void ensure_open() const;
  template <typename R, typename Text>
  R execute(Text sql, R (sqlite3_command::*operation)());
  static int busy_handler(void* connection, int attempts);

  sqlite3* db;
  trace_event_handler* trace_handler;
  int busy_timeout_ms;         // how long one locking event may wait in all
  long long busy_since_us;     // monotonic start of the current locking event
};

// One prepared statement. Only the first statement of the SQL text is
// prepared; the rest is ignored. Bind indexes are 1-based.
class sqlite3_command {
 public:
  // Logs "SQL query: <sql>" at debug level, then prepares; a failure raises.
  sqlite3_command(sqlite3_connection& connection, const char* sql);
  sqlite3_command(sqlite3_connection& connection, const std::string& sql);
  sqlite3_command(sqlite3_connection& connection, const char16_t* sql);
  sqlite3_command(sqlite3_connection& connection, const std::u16string& sql);
  ~sqlite3_command();
  sqlite3_command(const sqlite3_command&) = delete;
  sqlite3_command& operator=(const sqlite3_command&) = delete;

  // Each bind logs "\tbind (<index>): <value>" at debug level (wide texts are
  // not logged), then binds; texts and blobs are copied by SQLite.
  void bind(int index);  // NULL
  void bind(int index, int value);
  void bind(int index, long long value);
  void bind(int index, long value);  // int64_t on this platform
  void bind(int index, double value);
  void bind(int index, const char* data, int length);
  void bind(int index, const std::string& text);
  void bind(int index, const void* data, int length);  // blob
  void bind(int index, const char16_t* data, int byte_length);
  void bind(int index, const std::u16string& text);
  // Binds a text as bind(index, text) does, but its debug line shows "***" in
  // place of the value: for passwords and password hashes, which never reach the log.
  void bind_secret(int index, const std::string& text);

  // A reader on this command; the statement runs at its first read.
  sqlite3_reader executereader();
  // Runs the statement to its first row (or its end) and resets it.
  void executenonquery();
  // Column 0 of the first row; database_error("nothing to read") without one.
  int executeint();
  long long executeint64();
  double executedouble();
  std::string executestring();
  std::u16string executestring16();
  std::string executeblob();

 private:
  friend class sqlite3_reader;
  friend class sqlite3_connection;
  void prepare(const void* sql, int bytes, bool wide);
  void check_bind(int result);
  void bind_text_unlogged(int index, const char* data, int length);
  template <typename R, typename Getter>
  R execute_scalar(Getter getter);

  sqlite3_connection& connection;
  sqlite3_stmt* statement;
  int reader_count;
  int column_count;
};

// Reads the rows of a command. Copies share the command's one statement; it
// is reset (bindings kept) when the last open reader closes.
class sqlite3_reader {
 public:
  sqlite3_reader();
  explicit sqlite3_reader(sqlite3_command* command);
  sqlite3_reader(const sqlite3_reader& other);
  sqlite3_reader& operator=(const sqlite3_reader& other);
  ~sqlite3_reader();

  // Steps the statement: true for a row, false at the end; any failure while
  // stepping raises database_error.
  bool read();
  void reset();
  void close();

  // Column getters, 0-based; std::out_of_range("index out of range") outside
  // the row. SQLite's conversions apply: NULL reads as 0, 0.0 or "".
  bool isnull(int index);
  int getint(int index);
  long long getint64(int index);
  double getdouble(int index);
  std::string getstring(int index);
  std::u16string getstring16(int index);
  std::string getblob(int index);
  std::string getcolname(int index);
  std::u16string getcolname16(int index);

 private:
  void check_open() const;
  void check_index(int index) const;

  sqlite3_command* command;
};

// Rolls back on destruction unless committed or rolled back.
class sqlite3_transaction {
 public:
  explicit sqlite3_transaction(sqlite3_connection& connection, bool start = true);
  ~sqlite3_transaction();
  sqlite3_transaction(const sqlite3_transaction&) = delete;
  sqlite3_transaction& operator=(const sqlite3_transaction&) = delete;

  void begin();
  void commit();
  void rollback();

 private:
  sqlite3_connection& connection;
  bool active;
};

}  // namespace sqlite3x

#endif
