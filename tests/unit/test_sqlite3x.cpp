/*
 * Exercises the sqlite3x wrapper: a connection runs SQL directly or through commands, commands
 * bind parameters and hand out readers, and transactions roll back unless committed. Tests check
 * which exception type and message each failure gives, what the debug log prints for each binding,
 * how copied readers share one statement, and which SQL reaches a trace handler. Each fixture test
 * gets a fresh database file in a temporary directory holding table t.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite3x/sqlite3x.hpp"
#include "test_support.h"

using namespace sqlite3x;

namespace {

// A database file with one table: t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER).
class Sqlite3x : public ::testing::Test {
 protected:
  // dir is declared before db, so the directory exists before the file is opened in it.
  Sqlite3x() : db(dir.file("t.db")) {
    db.executenonquery("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)");
  }
  void insert(const std::string& name) {
    sqlite3_command cmd(db, "INSERT INTO t(name, n) VALUES(?, ?)");
    cmd.bind(1, name);
    // n holds the byte length of the name.
    cmd.bind(2, static_cast<long long>(name.size()));
    cmd.executenonquery();
  }
  int count() { return db.executeint("SELECT count(*) FROM t"); }

  testing_support::temp_dir dir;
  sqlite3_connection db;
};

template <typename E, typename F>
std::string message_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<nothing raised>";
}

TEST_F(Sqlite3x, UniqueViolationWhileSteppingIsDatabaseError) {
  insert("alice");
  sqlite3_command cmd(db, "INSERT INTO t(name) VALUES(?)");
  cmd.bind(1, std::string("alice"));
  // A UNIQUE violation found while stepping surfaces as database_error whose message names the
  // constraint.
  EXPECT_NE(std::string::npos, message_of<database_error>([&] { cmd.executenonquery(); }).find("UNIQUE"));
  // The command stays usable after the refusal.
  cmd.bind(1, std::string("bob"));
  cmd.executenonquery();
  EXPECT_EQ(2, count());

  // Only SQLite reporting the constraint code directly gives constraint_error.
  cmd.bind(1, std::string("bob"));
  sqlite3_reader reader = cmd.executereader();
  EXPECT_THROW(reader.read(), database_error);
  EXPECT_THROW(reader.reset(), constraint_error);
}

TEST_F(Sqlite3x, ScalarsNullsAndConversions) {
  // A scalar query with no row throws rather than returning a default.
  EXPECT_EQ("nothing to read", message_of<database_error>([&] { db.executeint("SELECT n FROM t"); }));
  db.executenonquery("INSERT INTO t(name, n) VALUES(NULL, 42)");
  // A NULL scalar reads as 0.
  EXPECT_EQ(0, db.executeint("SELECT name FROM t"));

  sqlite3_command cmd(db, "SELECT name, n FROM t");
  sqlite3_reader reader = cmd.executereader();
  ASSERT_TRUE(reader.read());
  EXPECT_TRUE(reader.isnull(0));
  EXPECT_EQ("", reader.getstring(0));
  EXPECT_FALSE(reader.isnull(1));
  EXPECT_EQ("42", reader.getstring(1));
  EXPECT_EQ(42, reader.getint64(1));
  EXPECT_EQ("name", reader.getcolname(0));
  // With two columns, -1 and 2 are both outside the valid 0..1 range.
  for (int bad : {-1, 2})
    EXPECT_EQ("index out of range", message_of<std::out_of_range>([&] { reader.getstring(bad); }));
  EXPECT_FALSE(reader.read());
  reader.close();
  EXPECT_EQ("reader is closed", message_of<database_error>([&] { reader.read(); }));
  EXPECT_EQ("reader is closed", message_of<database_error>([&] { reader.getint(0); }));
}

TEST_F(Sqlite3x, TextWithNulIsBoundWholeAndLoggedUpToTheNul) {
  testing_support::log_capture capture;
  const std::string value("ab\0cd", 5);
  sqlite3_command cmd(db, "INSERT INTO t(name, n) VALUES(?, ?)");
  cmd.bind(1, value);
  // bind with only an index binds NULL, which the log prints as "NULL".
  cmd.bind(2);
  cmd.executenonquery();
  // All five bytes are stored, as the blob length check confirms, while the log line below stops
  // at the NUL.
  EXPECT_EQ(value, db.executestring("SELECT name FROM t"));
  EXPECT_EQ(5, db.executeint("SELECT length(CAST(name AS BLOB)) FROM t"));
  EXPECT_NE(std::string::npos, capture.text().find("SQL query: INSERT INTO t(name, n) VALUES(?, ?)\n"
                                                   "[dbg] \tbind (1): ab\n"
                                                   "[dbg] \tbind (2): NULL\n"
                                                   "[dbg] SQL execution started\n"))
      << capture.text();
}

TEST_F(Sqlite3x, BindLinesForEveryKind) {
  testing_support::log_capture capture;
  const std::string secret("hash\0text", 9);
  sqlite3_command cmd(db, "SELECT ?, ?, ?, ?, ?, ?");
  cmd.bind(1, 7);
  cmd.bind(2, 1234567890123LL);
  cmd.bind(3, 2.5);
  // Only 2 bytes of "xyz" are bound, so "xy" is both logged and read back.
  cmd.bind(4, "xyz", 2);
  cmd.bind(5, static_cast<const void*>("\x01\x02"), 2);
  // A secret is stored in full but logged as "***". The check below confirms that no part of it
  // reaches the log.
  cmd.bind_secret(6, secret);
  sqlite3_reader reader = cmd.executereader();
  ASSERT_TRUE(reader.read());
  EXPECT_EQ(1234567890123LL, reader.getint64(1));
  EXPECT_DOUBLE_EQ(2.5, reader.getdouble(2));
  EXPECT_EQ("xy", reader.getstring(3));
  EXPECT_EQ(std::string("\x01\x02"), reader.getblob(4));
  EXPECT_EQ(secret, reader.getstring(5));
  EXPECT_NE(std::string::npos, capture.text().find("[dbg] \tbind (1): 7\n"
                                                   "[dbg] \tbind (2): 1234567890123\n"
                                                   "[dbg] \tbind (3): 2.5\n"
                                                   "[dbg] \tbind (4): xy\n"
                                                   "[dbg] \tbind (5): BLOB\n"
                                                   "[dbg] \tbind (6): ***\n"))
      << capture.text();
  EXPECT_EQ(std::string::npos, capture.text().find("hash")) << capture.text();
}

TEST_F(Sqlite3x, CopiedReaderHoldsTheStatementUntilBothClose) {
  for (const char* name : {"a", "b", "c"}) insert(name);
  sqlite3_command cmd(db, "SELECT name FROM t ORDER BY id");
  sqlite3_reader first = cmd.executereader();
  ASSERT_TRUE(first.read());
  EXPECT_EQ("a", first.getstring(0));
  // Copies share one statement and its position, so each copy continues where the other stopped.
  sqlite3_reader second = first;
  first.close();
  ASSERT_TRUE(second.read());  // not reset: carries on from the shared position
  EXPECT_EQ("b", second.getstring(0));
  sqlite3_reader third;
  third = second;
  second.close();
  ASSERT_TRUE(third.read());
  EXPECT_EQ("c", third.getstring(0));
  third.close();
  // Closing the last reader reset the statement, so a new reader starts again from "a".
  sqlite3_reader again = cmd.executereader();  // the last close reset it
  ASSERT_TRUE(again.read());
  EXPECT_EQ("a", again.getstring(0));
}

TEST_F(Sqlite3x, OnlyTheFirstOfTwoStatementsRuns) {
  // Only the first statement runs; the text after the semicolon is ignored, so group_concat gives
  // just "one".
  db.executenonquery("INSERT INTO t(name) VALUES('one'); INSERT INTO t(name) VALUES('two')");
  EXPECT_EQ("one", db.executestring("SELECT group_concat(name) FROM t"));
  // executenonquery on a SELECT stops at the first row and resets.
  insert("x");
  sqlite3_command select(db, "SELECT name FROM t ORDER BY id");
  select.executenonquery();
  // Because executenonquery reset the SELECT, executestring reads the first row again.
  EXPECT_EQ("one", select.executestring());
}

TEST_F(Sqlite3x, TransactionRollsBackUnlessCommitted) {
  {
    // Leaving the scope without commit() rolls the insert back.
    sqlite3_transaction tx(db);
    insert("dropped");
  }
  EXPECT_EQ(0, count());
  {
    sqlite3_transaction tx(db);
    insert("kept");
    tx.commit();
  }
  EXPECT_EQ(1, count());
  {
    // false means no transaction begins, so the insert stays after the scope ends, making the
    // count 2.
    sqlite3_transaction tx(db, false);
    insert("outside");  // never begun: nothing to roll back
  }
  EXPECT_EQ(2, count());
}

TEST_F(Sqlite3x, SyntaxErrorIsRaisedAfterTheQueryIsLogged) {
  testing_support::log_capture capture;
  // The command constructor throws on prepare, after the query has already been logged.
  std::string message = message_of<database_error>([&] { sqlite3_command bad(db, "SELEC 1"); });
  EXPECT_NE(std::string::npos, message.find("syntax error")) << message;
  EXPECT_EQ("[dbg] SQL query: SELEC 1\n", capture.text());
}

TEST_F(Sqlite3x, WideTextRoundTrip) {
  const std::u16string name = u"\u00e9t\u00e9 \U0001F600";
  sqlite3_command cmd(db, u"INSERT INTO t(name) VALUES(?)");
  cmd.bind(1, name);
  cmd.executenonquery();
  EXPECT_EQ(name, db.executestring16(u"SELECT name FROM t"));
  // The same text read as UTF-8: é is C3 A9 and U+1F600 is F0 9F 98 80.
  EXPECT_EQ("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", db.executestring(std::u16string(u"SELECT name FROM t")));
}

TEST_F(Sqlite3x, TraceHandlerSeesStatements) {
  struct recorder : sqlite3_connection::trace_event_handler {
    void trace(const std::string& sql) override { seen.push_back(sql); }
    std::vector<std::string> seen;
  } handler;
  db.set_trace_handler(&handler);
  db.executeint("SELECT 1");
  // As written: a bound value (a password hash, say) is not filled in.
  sqlite3_command bound(db, "SELECT ?");
  bound.bind_secret(1, "hidden");
  bound.executenonquery();
  db.set_trace_handler(nullptr);
  db.executeint("SELECT 2");
  // The handler sees only statements run while it was set, and sees the SQL with its placeholder
  // rather than the bound value.
  EXPECT_EQ((std::vector<std::string>{"SELECT 1", "SELECT ?"}), handler.seen);
}

TEST(Sqlite3xConnection, ClosedConnectionAndOpenFailure) {
  sqlite3_connection closed;
  // A default-constructed connection refuses every call with "database is not open".
  EXPECT_EQ("database is not open", message_of<database_error>([&] { closed.setbusytimeout(10); }));
  EXPECT_EQ("database is not open", message_of<database_error>([&] { closed.executeint("SELECT 1"); }));
  EXPECT_EQ("unable to open database",
            message_of<database_error>([] { sqlite3_connection c("/nonexistent-dir/x.db"); }));
}

}  // namespace
