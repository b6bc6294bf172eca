#include "base/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

// The statements each connection runs first, for a file in `journal_mode`.
// Commits must survive an operating-system crash or a power loss with the file
// intact. In write-ahead-log mode NORMAL does that without waiting for the disk
// at each commit: the log is synced when it is copied back into the database
// (a checkpoint), so a power loss can only roll back the last commits. A
// rollback journal needs FULL for the same guarantee.
// A log's file keeps the largest size it ever grew to, which a long reader
// makes as large as the writes of its whole lifetime: the size limit has the
// first commit after the log starts over cut it back to the bound.
static std::array<std::string, 2> connection_settings(const std::string& journal_mode) {
  return {journal_mode == "wal" ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL",
          "PRAGMA journal_size_limit = " + std::to_string(LOG_FILE_LIMIT)};
}

static std::string journal_mode_of(sqlite3* handle) {
  std::string mode;
  sqlite3_exec(
      handle, "PRAGMA journal_mode",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &mode, nullptr);
  return mode;
}

// The process's own connection to the database its requests use. It runs no
// statement but the durability setting; it only keeps SQLite's shared cache of
// that file alive, so that each request's fresh connection (opened into the same
// cache) finds the schema parsed, the pages read so far and the write-ahead
// log's index mapped.
// Without it every request parses the whole schema again, and the last one to
// close in the machine checkpoints and deletes the log, which the next one has
// to create and map again.
class kept_database::held_file {
 public:
  held_file(sqlite3* handle, const struct stat& file)
      : handle(handle), device(file.st_dev), inode(file.st_ino) {}
  ~held_file() { sqlite3_close_v2(handle); }
  held_file(const held_file&) = delete;
  held_file& operator=(const held_file&) = delete;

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

kept_database::kept_database(const std::string& path) : path_(path) { hold(); }

kept_database::~kept_database() = default;

// Holds the file now at the path, if there is one that opens. Never creates it:
// that stays with the requests, as without a kept connection.
void kept_database::hold() {
  if (held_) held_->forget();
  held_.reset();
  struct stat found;
  if (path_.empty() || stat(path_.c_str(), &found) != 0) return;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_SHAREDCACHE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return;
  }
  // The cache's pager is shared: whichever connection closes it last checkpoints
  // with the same syncing and size limit as the requests do.
  for (const std::string& setting : connection_settings(journal_mode_of(handle)))
    sqlite3_exec(handle, setting.c_str(), nullptr, nullptr, nullptr);
  held_ = std::make_unique<held_file>(handle, found);
}

bool kept_database::hold_current() {
  // A file removed or replaced since is another database: never serve the old one.
  if (!held_ || !held_->still_at(path_)) hold();
  return held_ != nullptr;
}

// After each commit, as SQLite's own rule does, a log of CHECKPOINT_PAGES or
// more is copied back into the database as far as no reader still needs it,
// and the log starts over once a copy has caught up with it. With synchronous
// NORMAL each copy first waits for the log to reach the disk; under many
// concurrent writers new commits arrive meanwhile, no copy ever catches up,
// and at full load the log grew by about a gigabyte in half a minute. Past
// LOG_BOUND_PAGES the committing request therefore makes the copy that holds
// writers back and waits for readers to leave the log, so that the next commit
// starts it over.
// The service's own readers take milliseconds: the wait is short. A long
// reader (a backup) pins the log until it ends: each process then tries again
// once the log has grown by CHECKPOINT_PAGES, then by twice as many as the
// time before, so that a few short waits are all writers lose to it; once a
// copy gets past where the last wait gave up, the reader has gone, and the
// next commit waits again.
static const int LOG_RESTART_WAIT_MS = 10;

namespace {

// When a commit past LOG_BOUND_PAGES waits for the log's readers. Shared by the
// process's connections, which all write the one database it serves.
class restart_schedule {
 public:
  // True when a commit that left `pages` pages in the log is to wait. A log
  // shorter than at the last wait has started over since: that wait is forgotten.
  bool due(int pages) {
    if (pages < given_up_at_) forget();
    return pages >= LOG_BOUND_PAGES && pages - given_up_at_ >= step_;
  }
  // The wait at `pages` let the log start over, or gave up.
  void waited(int pages, bool started_over) {
    const bool again = !started_over && given_up_at_ != 0;
    step_ = again ? std::min(step_ * 2, 1 << 24) : CHECKPOINT_PAGES;
    given_up_at_ = started_over ? 0 : pages;
  }
  // A copy of the log reached `frames` frames: past the last wait's, the reader
  // that held it back has gone, so the next commit waits again at once. Without
  // this, concurrent writers that keep the copies from catching up would let the
  // log grow after a long reader for as long again as it held the log.
  void copied(int frames) {
    if (given_up_at_ != 0 && frames >= given_up_at_) forget();
  }
  int given_up_at() const { return given_up_at_; }

 private:
  void forget() {
    given_up_at_ = 0;
    step_ = CHECKPOINT_PAGES;
  }

  std::atomic<int> given_up_at_{0};    // pages when the last wait gave up (0: none since)
  std::atomic<int> step_{CHECKPOINT_PAGES};  // growth before the next wait
};

restart_schedule restarts;

}  // namespace

int log_restart_given_up_at() { return restarts.given_up_at(); }

static int checkpoint_after_commit(void* connection, sqlite3* handle, const char* name, int pages) {
  if (restarts.due(pages)) {
    auto& waits = *static_cast<sqlite3x::sqlite3_connection*>(connection);
    try {
      waits.setbusytimeout(LOG_RESTART_WAIT_MS);
      const int rc = sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      waits.setbusytimeout(DB_LOCK_TIMEOUT);
      restarts.waited(pages, rc == SQLITE_OK);
    } catch (...) {  // nothing may leave SQLite's callback; the next commit tries again
    }
  } else if (pages >= CHECKPOINT_PAGES) {
    int copied = -1;
    if (sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied) == SQLITE_OK)
      restarts.copied(copied);
  }
  return SQLITE_OK;
}

std::unique_ptr<sqlite3x::sqlite3_connection> open_database(const std::string& path,
                                                            kept_database* kept) {
  auto connection = std::make_unique<sqlite3x::sqlite3_connection>();
  if (kept && kept->keeps(path) && kept->hold_current())
    connection->open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE);
  else
    connection->open(path.c_str());
  connection->setbusytimeout(DB_LOCK_TIMEOUT);
  sqlite3_wal_hook(connection->handle(), checkpoint_after_commit, connection.get());
  // Read on this connection: the mode stays with the file, whoever made it.
  for (const std::string& setting : connection_settings(connection->executestring("PRAGMA journal_mode")))
    connection->executenonquery(setting);
  return connection;
}
