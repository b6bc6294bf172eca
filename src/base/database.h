#ifndef VELK_BASE_DATABASE_H
#define VELK_BASE_DATABASE_H

#include <memory>
#include <string>

#include "sqlite3x/sqlite3x.hpp"

// How long a statement waits for a locked database before it fails.
const int DB_LOCK_TIMEOUT = 10000;

// Pages of write-ahead log after which a commit copies the log back into the
// database where no reader needs it (SQLite's own threshold), and after which
// it waits for the readers to let the log start over (4 kB pages: 64 MB).
const int CHECKPOINT_PAGES = 1000;
const int LOG_BOUND_PAGES = 16000;
// The size a log's file is cut back to once the log starts over after a long
// reader let it grow beyond: LOG_BOUND_PAGES frames of 4 kB pages (each frame a
// page and a 24-byte header, after the file's 32-byte header), about 64 MB.
const long long LOG_FILE_LIMIT = 32 + LOG_BOUND_PAGES * (4096LL + 24);

// For a process that serves many requests on one database: keeps the file at
// `path` open for as long as it lives ("" keeps none), so that the connections
// open_database makes for that path share one cache. Each still is a fresh
// connection with its own settings. A file removed or replaced at the path is
// noticed by the next open_database, which then keeps the new one; a missing
// file is never created here. Meant for a process with one request connection
// at a time: two open at once share table locks, and one writing while the
// other reads a table fails at once as locked instead of waiting. Owned by the
// program's main and used from one thread.
class kept_database {
 public:
  explicit kept_database(const std::string& path);
  ~kept_database();
  kept_database(const kept_database&) = delete;
  kept_database& operator=(const kept_database&) = delete;

  // True when connections to `path` open into the kept cache.
  bool keeps(const std::string& path) const { return !path_.empty() && path == path_; }
  // Makes sure the file now at the path is the one held, if one opens; true when one is held.
  bool hold_current();

 private:
  class held_file;
  void hold();

  std::string path_;
  std::unique_ptr<held_file> held_;
};

// Opens the connection every front end uses for one request (one run of olmarde):
// the database file at `path`, busy timeout DB_LOCK_TIMEOUT ms, "PRAGMA synchronous = NORMAL"
// when the file is in write-ahead-log mode and FULL otherwise, so that a power loss
// never corrupts it.
// With `kept` keeping that path, the connection opens into its shared cache.
// Its commits checkpoint the log and, past LOG_BOUND_PAGES, wait briefly for its
// readers so that it starts over: only a long reader lets it grow beyond, and
// once the log starts over its file shrinks back to LOG_FILE_LIMIT bytes.
// Storage failures raise the sqlite3x error classes.
std::unique_ptr<sqlite3x::sqlite3_connection> open_database(const std::string& path,
                                                            kept_database* kept = nullptr);

// Pages in the log when a commit of this process last waited in vain for the
// log's readers to leave (0: not since the log started over, nor since a copy of
// the log got past it). The commits after that wait again once the log has grown
// by CHECKPOINT_PAGES, then by twice as many as the time before.
int log_restart_given_up_at();

#endif
