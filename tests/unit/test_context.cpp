#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/database.h"
#include "base/request_scope.h"
#include "base/exceptions.h"
#include "test_support.h"

using sqlite3x::database_error;
using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_connection;

namespace {

template <typename... E>
constexpr bool all_identity_outcomes() {
  return ((std::is_base_of_v<ae_exception, E> && !std::is_base_of_v<std::exception, E> &&
           std::is_default_constructible_v<E>) && ...);
}
static_assert(all_identity_outcomes<failed_authentication, permission_denied, no_such_user, invalid_credentials,
                                    invalid_parameter, no_such_session, no_such_application, duplicate_login,
                                    duplicate_uid>());

TEST(Exceptions, StandardHandlerDoesNotCatchIdentityOutcomes) {
  bool standard = false, identity = false;
  try {
    try {
      throw duplicate_login();
    } catch (const std::exception&) {
      standard = true;
    }
  } catch (const duplicate_login&) {
    identity = true;
  }
  EXPECT_FALSE(standard);
  EXPECT_TRUE(identity);
}

TEST(Context, StartsAnonymousAndRefersToTheCallersObjects) {
  sqlite3_connection connection;
  session_storage storage(600);
  std::string request = "<in/>", response;
  {
    context ctx(connection, storage, "CA PEM", "relay.test", request, response, "443");
    EXPECT_EQ("", ctx.app_id);
    EXPECT_EQ(&connection, &ctx.connection);
    EXPECT_EQ(&storage, &ctx.storage);
    EXPECT_EQ("CA PEM", ctx.ca_certificate);
    EXPECT_EQ("relay.test", ctx.domain_name);
    EXPECT_EQ("443", ctx.port);
    EXPECT_EQ("<in/>", ctx.request_body);
    EXPECT_EQ(&system_time(), &ctx.clock);
    ctx.response_body += "<out/>";
  }
  EXPECT_EQ("<out/>", response);
  EXPECT_EQ(600, storage.users_sessions_timeout);
}

// Runs one statement with text parameters; nullptr binds NULL.
void run(sqlite3_connection& db, const std::string& sql, std::initializer_list<const char*> values) {
  sqlite3_command cmd(db, sql);
  int index = 0;
  for (const char* v : values) {
    if (v)
      cmd.bind(++index, std::string(v));
    else
      cmd.bind(++index);
  }
  cmd.executenonquery();
}

class Schema : public ::testing::Test, protected testing_support::database_request {};

TEST_F(Schema, InsertsOfTheServiceFitTheColumnOrder) {
  run(connection, "INSERT INTO users VALUES(?, ?, ?, ?, ?)", {"u1", "alice", "hash", "sha1", "app1"});
  run(connection, "INSERT INTO applications VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {"app1", "name", "Display", "1.0", "caps", nullptr, nullptr, nullptr, nullptr, nullptr});
  sqlite3_command session(connection, "INSERT INTO users_sessions VALUES (?, ?, ?, ?)");
  session.bind(1, std::string("s1"));
  session.bind(2, std::string("u1"));
  session.bind(3, 1000LL);
  session.bind(4, 600LL);
  session.executenonquery();
  run(connection, "INSERT INTO users_domain_sessions VALUES (?, ?, ?)", {"https://a.test:443/s2", "s1", "https://a.test:443/"});

  EXPECT_EQ("alice|hash|sha1|app1",
            connection.executestring("SELECT login||'|'||password||'|'||password_hash_type||'|'||owner_id FROM users"));
  EXPECT_EQ(5, connection.executeint("SELECT (cert IS NULL) + (cert_old IS NULL) + (restore_password_url IS NULL) + "
                                      "(change_password_url IS NULL) + (url IS NULL) FROM applications"));
  EXPECT_EQ("Display", connection.executestring("SELECT display_name FROM applications WHERE id = 'app1'"));
  // Integer arithmetic on the expiry, as the purge and verification compute it.
  EXPECT_EQ(1600, connection.executeint64("SELECT last_access + expiration_period FROM users_sessions"));
  EXPECT_EQ("s1", connection.executestring("SELECT session_id FROM users_domain_sessions WHERE domain = 'https://a.test:443/'"));
}

TEST_F(Schema, RefusesDuplicateLoginsAndDomainSessionsAsDatabaseError) {
  run(connection, "INSERT INTO users VALUES(?, ?, ?, ?, ?)", {"u1", "alice", "h", "sha1", "app1"});
  EXPECT_THROW(run(connection, "INSERT INTO users VALUES(?, ?, ?, ?, ?)", {"u2", "alice", "h", "sha1", "app2"}),
               database_error);
  run(connection, "INSERT INTO users VALUES(?, ?, ?, ?, ?)", {"u2", "bob", "h", "sha1", "app2"});
  EXPECT_THROW(run(connection, "UPDATE users SET login = ? WHERE id = ?", {"alice", "u2"}), database_error);

  const char* insert = "INSERT INTO users_domain_sessions VALUES (?, ?, ?)";
  run(connection, insert, {"https://a.test:443/x1", "s1", "https://a.test:443/"});
  EXPECT_THROW(run(connection, insert, {"https://a.test:443/x2", "s1", "https://a.test:443/"}), database_error);
  run(connection, insert, {"https://b.test:443/x3", "s1", "https://b.test:443/"});
  run(connection, insert, {"https://a.test:443/x4", "s2", "https://a.test:443/"});
  EXPECT_EQ(3, connection.executeint("SELECT count(*) FROM users_domain_sessions"));
}

// Fulfils `running` when the connection runs its first statement, just before
// that statement asks for its lock.
class first_statement : public sqlite3_connection::trace_event_handler {
 public:
  void trace(const std::string&) override {
    if (!fired) running.set_value();
    fired = true;
  }
  std::promise<void> running;

 private:
  bool fired = false;
};

TEST(OpenDatabase, WaitsForAnotherWritersLock) {
  testing_support::temp_database file;
  auto db = open_database(file.path());
  EXPECT_EQ(1, db->executeint("PRAGMA synchronous"));

  // Another connection holds the write lock until the test lets it commit.
  std::promise<void> locked, release;
  std::thread holder([&] {
    sqlite3_connection other(file.path().c_str());
    other.executenonquery("BEGIN IMMEDIATE");
    other.executenonquery("INSERT INTO users VALUES('u1', 'first', 'h', 'sha1', 'a')");
    locked.set_value();
    release.get_future().wait();
    other.executenonquery("COMMIT");
  });
  locked.get_future().wait();

  // Without a busy timeout the write fails at once, with a short one it gives up
  // while the lock is still held.
  sqlite3_connection impatient(file.path().c_str());
  EXPECT_THROW(impatient.executenonquery("INSERT INTO users VALUES('u3', 'third', 'h', 'sha1', 'a')"),
               database_error);
  impatient.setbusytimeout(50);
  EXPECT_THROW(impatient.executenonquery("INSERT INTO users VALUES('u4', 'fourth', 'h', 'sha1', 'a')"),
               database_error);

  // With the front ends' timeout the write waits for the commit, which comes
  // only once the write is running.
  first_statement started;
  db->set_trace_handler(&started);
  auto write = std::async(std::launch::async, [&] {
    db->executenonquery("INSERT INTO users VALUES('u2', 'second', 'h', 'sha1', 'a')");
  });
  started.running.get_future().wait();
  release.set_value();
  holder.join();
  EXPECT_NO_THROW(write.get());
  db->set_trace_handler(nullptr);
  EXPECT_EQ(2, db->executeint("SELECT count(*) FROM users"));
}

// A process that keeps its database open: each request still gets a fresh
// connection, sees what other processes wrote, and never goes on with a file
// that was removed from under it.
TEST(OpenDatabase, KeptDatabaseFollowsTheFileAtItsPath) {
  testing_support::temp_database file;
  kept_database kept(file.path());
  auto open = [&] { return open_database(file.path(), &kept); };
  {
    auto db = open();
    EXPECT_EQ(1, db->executeint("PRAGMA synchronous"));
    run(*db, "INSERT INTO users VALUES(?, ?, ?, ?, ?)", {"u1", "alice", "h", "sha1", "a"});
  }
  EXPECT_EQ("alice", file.query("SELECT login FROM users"));
  file.exec("INSERT INTO users VALUES('u2', 'bob', 'h', 'sha1', 'a')");
  EXPECT_EQ(2, open()->executeint("SELECT count(*) FROM users"));

  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file.path() + suffix).c_str());
  EXPECT_EQ(0, open()->executeint("SELECT count(*) FROM sqlite_master"));
  testing_support::create_database(file.path());
  for (int request = 0; request < 2; ++request) {
    auto db = open();
    EXPECT_EQ(0, db->executeint("SELECT count(*) FROM users"));
    EXPECT_EQ(1, db->executeint("PRAGMA synchronous"));
  }
}

// How hard each front end's request connection syncs: NORMAL keeps a database
// in write-ahead-log mode intact across a power loss, a rollback journal needs
// FULL. olmarde opens its connection alone, corvane and mirrane into the cache
// their process keeps; the mode is read from the file each time.
TEST(OpenDatabase, SyncsEnoughToSurviveAPowerLoss) {
  for (const auto& [journal_mode, synchronous] : {std::pair{"wal", 1}, std::pair{"delete", 2}}) {
    SCOPED_TRACE(journal_mode);
    testing_support::temp_database file;
    file.exec(std::string("PRAGMA journal_mode = ") + journal_mode);
    session_storage storage(600);
    kept_database kept(file.path());
    request_scope olmarde(file.path(), storage, "", "", "");
    EXPECT_EQ(synchronous, olmarde.connection().executeint("PRAGMA synchronous"));
    olmarde.connection().executenonquery("INSERT INTO users VALUES('u1', 'alice', 'h', 'sha1', 'a')");
    for (int request = 0; request < 2; ++request) {
      request_scope served(file.path(), storage, "", "", "", &kept);
      EXPECT_EQ(synchronous, served.connection().executeint("PRAGMA synchronous"));
      EXPECT_EQ(journal_mode, served.connection().executestring("PRAGMA journal_mode"));
    }
  }
}

// One request's objects: the context runs on the scope's own connection,
// opened as open_database opens it, and writes to the caller's texts.
TEST(RequestScope, OpensTheConnectionAndBindsTheCallersTexts) {
  testing_support::temp_database file;
  session_storage storage(600);
  std::string request = "<in/>", response;
  {
    request_scope scope(file.path(), storage, "CA PEM", "relay.test", request, response, "443");
    context& ctx = scope.ctx();
    EXPECT_EQ(&scope.connection(), &ctx.connection);
    EXPECT_EQ(1, ctx.connection.executeint("PRAGMA synchronous"));
    EXPECT_EQ(0, ctx.connection.executeint("SELECT count(*) FROM users"));
    EXPECT_EQ(&request, &ctx.request_body);
    ctx.response_body += "<out/>";
    EXPECT_EQ("", ctx.app_id);
    EXPECT_EQ("relay.test", ctx.domain_name);
    EXPECT_EQ(&system_time(), &ctx.clock);
  }
  EXPECT_EQ("<out/>", response);
  testing_support::test_clock clock;
  request_scope own(file.path(), storage, "", "", "", nullptr, clock);
  EXPECT_EQ("", own.ctx().request_body);
  EXPECT_EQ("", own.ctx().response_body);
  EXPECT_NE(&request, &own.ctx().request_body);
  EXPECT_EQ(&clock, &own.ctx().clock);
}

}  // namespace
