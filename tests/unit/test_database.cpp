// The write-ahead log's bounds, on a real file: commits copy the log back and
// let it start over, a long reader only delays that (with a few short waits),
// and once it has gone the log's file shrinks back to its limit.

#include "base/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

// Bytes one 4 kB page takes in the log's file.
const long long FRAME_BYTES = 4096 + 24;

long long size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// An operator's sqlite3 shell left inside a transaction: it holds the snapshot
// it read until end().
class long_reader {
 public:
  explicit long_reader(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open reader");
    exec("BEGIN");
    exec("SELECT count(*) FROM users");
  }
  ~long_reader() { sqlite3_close(db_); }
  long_reader(const long_reader&) = delete;
  long_reader& operator=(const long_reader&) = delete;
  void end() { exec("COMMIT"); }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("reader: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

// A request that rewrites a 400 kB value: about a hundred pages of log per
// commit, while the database itself stays small (the freed pages are reused).
class writer {
 public:
  writer(const std::string& path, kept_database* kept) : db_(open_database(path, kept)), log_(path + "-wal") {
    db_->executenonquery("INSERT INTO users VALUES('u1', 'big', randomblob(400000), 'sha1', NULL)");
  }
  void commit() { db_->executenonquery("UPDATE users SET password = randomblob(400000)"); }
  long long log_bytes() const { return size_of(log_); }
  sqlite3x::sqlite3_connection& connection() { return *db_; }

 private:
  std::unique_ptr<sqlite3x::sqlite3_connection> db_;
  std::string log_;
};

// Every connection, the request's own and the one kept into its cache, cuts
// the log's file back to the bound: without the limit a file that once grew
// keeps its size for good.
TEST(DatabaseLog, EveryConnectionLimitsTheLogsFile) {
  testing_support::temp_database file;
  kept_database kept(file.path());
  for (kept_database* into : {static_cast<kept_database*>(nullptr), &kept}) {
    SCOPED_TRACE(into ? "kept" : "alone");
    auto db = open_database(file.path(), into);
    EXPECT_EQ(LOG_FILE_LIMIT, db->executeint64("PRAGMA journal_size_limit"));
    EXPECT_EQ(DB_LOCK_TIMEOUT, db->busytimeout());
  }
  // The bound in bytes holds the bound in pages, with little to spare.
  EXPECT_GE(LOG_FILE_LIMIT, LOG_BOUND_PAGES * FRAME_BYTES);
  EXPECT_LT(LOG_FILE_LIMIT, (LOG_BOUND_PAGES + 1) * FRAME_BYTES);
}

// Without readers, each commit past CHECKPOINT_PAGES copies the log back and
// the next one starts it over: the log never holds much more than that, however
// much is written, and no commit waits.
TEST(DatabaseLog, CommitsKeepTheLogShortWithoutReaders) {
  testing_support::temp_database file;
  writer w(file.path(), nullptr);
  long long largest = 0;
  for (int i = 0; i < 60; ++i) {  // about 6,000 pages
    w.commit();
    largest = std::max(largest, w.log_bytes());
  }
  EXPECT_LE(largest, (CHECKPOINT_PAGES + 500) * FRAME_BYTES);
  EXPECT_EQ(0, log_restart_given_up_at());
}

// A reader that holds one snapshot pins the log: it grows past its bound, and
// the commits past the bound wait for the reader a few times only, each time
// briefly, giving the connection back its own busy timeout. Once the reader has
// gone, the log starts over and its file shrinks back to the limit.
TEST(DatabaseLog, ALongReaderPinsTheLogUntilItGoesThenItsFileShrinksBack) {
  const long long grown = 100LL * 1000 * 1000;
  testing_support::temp_database file;
  kept_database kept(file.path());
  writer w(file.path(), &kept);
  long_reader reader(file.path());

  std::set<int> waits;  // pages in the log at each wait that gave up
  for (int i = 0; i < 1000 && w.log_bytes() <= grown; ++i) {
    w.commit();
    if (log_restart_given_up_at() != 0) waits.insert(log_restart_given_up_at());
    ASSERT_EQ(DB_LOCK_TIMEOUT, w.connection().busytimeout()) << "after commit " << i;
  }
  const long long pinned = w.log_bytes();
  ASSERT_GT(pinned, grown);
  const int pages = static_cast<int>(pinned / FRAME_BYTES);

  // The first wait comes as the log reaches its bound; the next ones after it has
  // grown by CHECKPOINT_PAGES, then by twice as many each time.
  ASSERT_FALSE(waits.empty()) << "no commit waited for the reader";
  EXPECT_GE(*waits.begin(), LOG_BOUND_PAGES);
  EXPECT_LT(*waits.begin(), LOG_BOUND_PAGES + CHECKPOINT_PAGES);
  const double doublings = std::log2(1.0 + double(pages - LOG_BOUND_PAGES) / CHECKPOINT_PAGES);
  EXPECT_GE(waits.size(), 2u);
  EXPECT_LE(waits.size(), static_cast<size_t>(std::ceil(doublings)) + 1);

  // The first commit after the reader has gone copies the log past the last wait:
  // the next commit past the bound waits again at once, not after the back-off,
  // which under many writers would let the log grow as long again.
  reader.end();
  w.commit();
  EXPECT_EQ(0, log_restart_given_up_at());
  for (int i = 0; i < 2; ++i) w.commit();
  EXPECT_LE(w.log_bytes(), LOG_FILE_LIMIT);
  EXPECT_LT(w.log_bytes(), pinned);
  EXPECT_EQ(0, log_restart_given_up_at());
  EXPECT_EQ(DB_LOCK_TIMEOUT, w.connection().busytimeout());
}

}  // namespace
