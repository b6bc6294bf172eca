#include "base/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// The process's own connection to the database its requests use. It runs no
// statement; it only keeps SQLite's shared cache of that file alive, so that
// each request's fresh connection (opened into the same cache) finds the
// schema parsed, the pages read so far and the write-ahead log's index mapped.
// Without it every request parses the whole schema again, and the last one to
// close in the machine checkpoints and deletes the log, which the next one has
// to create and map again.
class kept_database {
 public:
  kept_database(sqlite3* handle, const struct stat& file)
      : handle(handle), device(file.st_dev), inode(file.st_ino) {}
  ~kept_database() { sqlite3_close_v2(handle); }
  kept_database(const kept_database&) = delete;
  kept_database& operator=(const kept_database&) = delete;

  bool still_at(const std::string& path) const {
    struct stat now;
    return stat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode;
  }
  // The log and index files beside the path may belong to the new file by now:
  // closing must neither checkpoint into the old one nor delete them.
  void forget() { sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

 private:
  sqlite3* handle;
  dev_t device;
  ino_t inode;
};

std::string wanted_path;  // empty: nothing is kept
std::unique_ptr<kept_database> kept;

// Holds the file now at `path`, if there is one that opens. Never creates it:
// that stays with the requests, as without a kept connection.
void hold(const std::string& path) {
  if (kept) kept->forget();
  kept.reset();
  struct stat found;
  if (path.empty() || stat(path.c_str(), &found) != 0) return;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_SHAREDCACHE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return;
  }
  kept.reset(new kept_database(handle, found));
}

}  // namespace

void keep_database_open(const std::string& path) {
  wanted_path = path;
  hold(path);
}

std::unique_ptr<sqlite3x::sqlite3_connection> open_database(const std::string& path) {
  auto connection = std::make_unique<sqlite3x::sqlite3_connection>();
  const bool keeps = !wanted_path.empty() && path == wanted_path;
  // A file removed or replaced since is another database: never serve the old one.
  if (keeps && (!kept || !kept->still_at(path))) hold(path);
  if (keeps && kept)
    connection->open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE);
  else
    connection->open(path.c_str());
  connection->setbusytimeout(DB_LOCK_TIMEOUT);
  // Several processes write one file; durability against power loss is traded for speed.
  sqlite3x::sqlite3_command pragma(*connection, "PRAGMA synchronous = OFF");
  pragma.executenonquery();
  return connection;
}
