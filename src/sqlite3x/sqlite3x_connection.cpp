#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "sqlite3x/sqlite3x.hpp"

namespace sqlite3x {

sqlite3_connection::sqlite3_connection()
    : db(nullptr), trace_handler(nullptr), busy_timeout_ms(0), busy_since_us(0) {}

sqlite3_connection::sqlite3_connection(const char* path) : sqlite3_connection() { open(path); }
sqlite3_connection::sqlite3_connection(const char16_t* path) : sqlite3_connection() { open(path); }
sqlite3_connection::sqlite3_connection(const std::string& path) : sqlite3_connection() {
  open(path.c_str());
}
sqlite3_connection::sqlite3_connection(const std::u16string& path) : sqlite3_connection() {
  open(path.c_str());
}

sqlite3_connection::~sqlite3_connection() {
  // close_v2 defers the release to the last statement instead of leaking the
  // handle when a command is still alive.
  if (db) sqlite3_close_v2(db);
}

namespace {

// SQLite allocates a handle even when opening fails; it must still be released.
template <typename Char, typename Open>
sqlite3* open_handle(const Char* path, Open open) {
  sqlite3* handle = nullptr;
  if (open(path, &handle) != SQLITE_OK) {
    sqlite3_close(handle);
    throw database_error("unable to open database");
  }
  return handle;
}

}  // namespace

void sqlite3_connection::open(const char* path) {
  close();
  db = open_handle(path, sqlite3_open);
}

void sqlite3_connection::open(const char* path, int flags) {
  close();
  db = open_handle(path, [flags](const char* p, sqlite3** handle) {
    return sqlite3_open_v2(p, handle, flags, nullptr);
  });
}

void sqlite3_connection::open(const char16_t* path) {
  close();
  db = open_handle(path, sqlite3_open16);
}

void sqlite3_connection::close() {
  if (!db) return;
  if (sqlite3_close(db) != SQLITE_OK) raise_sqlite_error(*this);
  db = nullptr;
}

void sqlite3_connection::ensure_open() const {
  if (!db) throw database_error("database is not open");
}

int sqlite3_connection::rowcount() {
  ensure_open();
  return sqlite3_changes(db);
}

long long sqlite3_connection::insertid() {
  ensure_open();
  return sqlite3_last_insert_rowid(db);
}

void sqlite3_connection::setbusytimeout(int milliseconds) {
  ensure_open();
  busy_timeout_ms = milliseconds;
  const int rc = milliseconds > 0 ? sqlite3_busy_handler(db, &sqlite3_connection::busy_handler, this)
                                  : sqlite3_busy_handler(db, nullptr, nullptr);
  if (rc != SQLITE_OK) raise_sqlite_error(*this);
}

namespace {

long long monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

// SQLite's own timeout handler sleeps 1, 2, 5, 10 ms and more between attempts,
// while a writer here holds the lock for tens of microseconds: with several
// processes writing, they mostly sleep. Retry after 10 us at first, doubling
// every fourth attempt up to 1 ms, within the same overall limit.
int sqlite3_connection::busy_handler(void* connection, int attempts) {
  sqlite3_connection* self = static_cast<sqlite3_connection*>(connection);
  const long long now = monotonic_us();
  if (attempts == 0) self->busy_since_us = now;
  const long long left = static_cast<long long>(self->busy_timeout_ms) * 1000 - (now - self->busy_since_us);
  if (left <= 0) return 0;
  long long delay = 10LL << std::min(attempts / 4, 7);
  delay = std::min(std::min(delay, 1000LL), left);
  usleep(static_cast<useconds_t>(delay));
  return 1;
}

template <typename R, typename Text>
R sqlite3_connection::execute(Text sql, R (sqlite3_command::*operation)()) {
  ensure_open();
  sqlite3_command command(*this, sql);
  return (command.*operation)();
}

#define VELK_SQLITE3X_EXECUTE(R, name)                                                               \
  R sqlite3_connection::name(const char* sql) { return execute<R>(sql, &sqlite3_command::name); }   \
  R sqlite3_connection::name(const std::string& sql) {                                               \
    return execute<R, const std::string&>(sql, &sqlite3_command::name);                              \
  }                                                                                                  \
  R sqlite3_connection::name(const char16_t* sql) { return execute<R>(sql, &sqlite3_command::name); } \
  R sqlite3_connection::name(const std::u16string& sql) {                                            \
    return execute<R, const std::u16string&>(sql, &sqlite3_command::name);                           \
  }

VELK_SQLITE3X_EXECUTE(void, executenonquery)
VELK_SQLITE3X_EXECUTE(int, executeint)
VELK_SQLITE3X_EXECUTE(long long, executeint64)
VELK_SQLITE3X_EXECUTE(double, executedouble)
VELK_SQLITE3X_EXECUTE(std::string, executestring)
VELK_SQLITE3X_EXECUTE(std::u16string, executestring16)
VELK_SQLITE3X_EXECUTE(std::string, executeblob)

#undef VELK_SQLITE3X_EXECUTE

void sqlite3_connection::set_trace_handler(trace_event_handler* handler) {
  ensure_open();
  trace_handler = handler;
  // The statement event carries the unexpanded text (the older hook expanded
  // bound values into it, passwords among them).
  sqlite3_trace_v2(db, handler ? SQLITE_TRACE_STMT : 0,
                   handler ? &sqlite3_connection::trace_callback : nullptr, this);
}

int sqlite3_connection::trace_callback(unsigned, void* connection, void*, void* sql) {
  sqlite3_connection* self = static_cast<sqlite3_connection*>(connection);
  if (self->trace_handler && sql) self->trace_handler->trace(static_cast<const char*>(sql));
  return 0;
}

}  // namespace sqlite3x
