/*
 * Tests the session functions against a temporary SQLite database. authenticate opens sessions;
 * verify_session slides them and removes them once their period has passed. Domain session ids
 * bind a session to an origin once, with a bound on origins per session and on URL size. Closing
 * or deleting a user ends a session under every id it has, and repeated visits write nothing.
 * before_statement hooks the logger to slip another writer's statement in just before one of ours,
 * and ran reads the SQL the storage wrapper logs. Further tests run eight forked processes on one
 * file and hold an exclusive lock to check that a busy database throws.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "base/request_scope.h"
#include "base/exceptions.h"
#include "base/password.h"
#include "base/session_id.h"
#include "base/stored_text.h"
#include "base/users.h"
#include "log.h"
#include "test_support.h"
#include "url.h"

using boost::none;
using boost::optional;
using testing_support::log_capture;
using testing_support::temp_database;

using testing_support::outcome;

namespace {

// Expiration period in seconds that sessions opened by these fixtures get.
const int timeout = 600;
// alice's user id; verify_session returns it for any of her live session ids.
const char* const alice_id = "11111111-1111-1111-1111-111111111111";

// Runs `action` once, when the storage wrapper announces `sql` (just before it is
// prepared): another process's statement slips in between two of ours.
class before_statement : public Log {
 public:
  // line_ is the exact text the wrapper logs before preparing `sql`; the whole line must match.
  before_statement(const std::string& sql, std::function<void()> action)
      : line_("SQL query: " + sql), action_(std::move(action)) {}
  // Level is ignored, so every line is compared.
  void set_level(log_level_t) override {}
  void log(log_level_t, const std::string& text) override {
    // std::exchange clears action_ before running it, so the action fires at most once, even if it
    // logs the same line again.
    if (action_ && text == line_) std::exchange(action_, nullptr)();
  }

 private:
  std::string line_;
  std::function<void()> action_;
};

// Whether the level-7 log of the storage wrapper shows `sql` being run.
bool ran(const log_capture& log, const std::string& sql) {
  // A substring search, so ran(log, "INSERT") finds any INSERT statement.
  return log.text().find("SQL query: " + sql) != std::string::npos;
}

class Sessions : public ::testing::Test, protected testing_support::database_request {
 protected:
  // timeout becomes the period of every session opened here, as the expiry test checks.
  Sessions() : database_request("", "", "", timeout) {
    // The caller application; alice belongs to app-a, which the permission rows below depend on.
    ctx.app_id = "app-a";
    // Columns are id, login, hash, hash type and owning application.
    db.exec(std::string("INSERT INTO users VALUES ('") + alice_id + "', 'alice', '" +
            hash_password("secret", "sha1") + "', 'sha1', 'app-a')");
  }

  // Logs in by login and password, with no user id, and returns the new plain session id.
  std::string login_alice() { return authenticate(ctx, std::string("alice"), none, std::string("secret")); }
  std::string column(const std::string& sql) { return db.query(sql); }
  // db.query returns text, so the count is parsed.
  long long count(const std::string& table) { return std::stoll(db.query("SELECT count(*) FROM " + table)); }
};

TEST_F(Sessions, SessionIdsAreRandomLowercaseHex) {
  const std::string a = generate_session_id(), b = generate_session_id();
  EXPECT_EQ(32u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789abcdef"));
  // Two draws differing is only a smoke check of randomness.
  EXPECT_NE(a, b);
}

TEST_F(Sessions, ExpiryEqualToNowVerifiesAndSlides) {
  const std::string sid = login_alice();
  EXPECT_EQ(std::to_string(timeout), column("SELECT expiration_period FROM users_sessions"));
  EXPECT_EQ(std::to_string(clock.now()), column("SELECT last_access FROM users_sessions"));

  // Now last_access + 600 equals now, which still counts as live.
  clock.advance(timeout);
  // With false, the id may be a plain or a domain session id.
  EXPECT_EQ(alice_id, verify_session(ctx, sid, false));
  // The verify slides last_access to now, so the next period counts from here.
  EXPECT_EQ(std::to_string(clock.now()), column("SELECT last_access FROM users_sessions"));

  // 601 seconds after the slide is one past the period: the session is gone and its row is
  // deleted.
  clock.advance(timeout + 1);
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, sid, false); }));
  EXPECT_EQ(0, count("users_sessions"));
}

TEST_F(Sessions, AuthenticatePurgesOnlySessionsThatExpiredBeforeNow) {
  const int64_t now = clock.now();
  // 'edge' expires exactly now (now - 60 + 60) and is kept; 'gone' expired one second earlier and
  // is purged.
  db.exec("INSERT INTO users_sessions VALUES ('edge', 'u', " + std::to_string(now - 60) + ", 60)");
  db.exec("INSERT INTO users_sessions VALUES ('gone', 'u', " + std::to_string(now - 61) + ", 60)");
  const std::string sid = login_alice();
  EXPECT_EQ("edge", column("SELECT id FROM users_sessions WHERE id = 'edge'"));
  EXPECT_EQ("", column("SELECT id FROM users_sessions WHERE id = 'gone'"));
  EXPECT_EQ(sid, column("SELECT id FROM users_sessions WHERE user_id = '" + std::string(alice_id) + "'"));
}

TEST_F(Sessions, DomainSessionIdsAreMadeOncePerOriginAndResolve) {
  const std::string sid = login_alice();
  // Origins carry an explicit port and a trailing slash.
  const std::string a = get_or_create_domain_session_id(ctx, sid, "https://a.test:443/");
  const std::string b = get_or_create_domain_session_id(ctx, sid, "http://b.test:8080/");
  EXPECT_EQ(a, get_or_create_domain_session_id(ctx, sid, "https://a.test:443/"));
  EXPECT_EQ(optional<std::string>(a), get_domain_session_id(ctx, sid, "https://a.test:443/"));
  EXPECT_EQ(none, get_domain_session_id(ctx, sid, "https://c.test:443/"));
  // A domain id is its origin followed by 32 hex characters: 19 + 32 = 51 bytes for this origin.
  EXPECT_EQ("https://a.test:443/", a.substr(0, 19));
  EXPECT_EQ(19u + 32u, a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(2, count("users_domain_sessions"));

  // A domain id resolves to its session's user.
  EXPECT_EQ(alice_id, verify_session(ctx, a, false));
  EXPECT_EQ(alice_id, verify_session(ctx, b, false));
  // The relay's own cookie is taken as a plain session id, colon or not.
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, a, true); }));
  EXPECT_EQ(alice_id, verify_session(ctx, sid, true));
  // An id shaped like a domain id whose suffix is not stored.
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, "https://a.test:443/unknown", false); }));

  // Binding does not check the session: callers pass one they just verified.
  const std::string orphan = get_or_create_domain_session_id(ctx, "nosuchsession", "https://a.test:443/");
  // The orphan row is stored, but it names no session, so it never verifies.
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, orphan, false); }));

  // An origin is stored, so it is bounded like the URLs it comes from.
  const std::string long_origin = "https://" + std::string(9000, 'a') + ".test:443/";
  // The 9000-byte host is over the bound, so nothing is stored; the three rows are a, b and
  // orphan.
  EXPECT_EQ("invalid_parameter", outcome([&] { get_or_create_domain_session_id(ctx, sid, long_origin); }));
  EXPECT_EQ(3, count("users_domain_sessions"));
}

// One session holds at most max_domain_sessions origins: a new one past that
// stores nothing, while those it holds are still answered, and other sessions
// keep their own room.
TEST_F(Sessions, NewOriginsStopAtTheBound) {
  // Two sessions of one user, to show that the bound applies per session.
  const std::string sid = login_alice(), other = login_alice();
  const auto origin = [](int i) { return "https://o" + std::to_string(i) + ".test:443/"; };
  std::vector<std::string> bound;
  // Fills sid to exactly max_domain_sessions origins.
  for (int i = 0; i < max_domain_sessions; ++i) bound.push_back(get_or_create_domain_session_id(ctx, sid, origin(i)));

  // The same origin spelled with another port is another origin.
  for (const std::string& refused : {origin(max_domain_sessions), std::string("https://o0.test:0443/")}) {
    try {
      // The new origin and the one spelled with port 0443 are both refused with the message below.
      get_or_create_domain_session_id(ctx, sid, refused);
      ADD_FAILURE() << refused << " was bound";
    } catch (const too_many_domain_sessions& e) {
      EXPECT_EQ("the session already holds " + std::to_string(max_domain_sessions) +
                    " domain sessions, the most one may; " + refused + " is not stored",
                e.what());
    }
    // A refusal stores nothing, so looking up the origin finds none.
    EXPECT_EQ(none, get_domain_session_id(ctx, sid, refused));
  }
  EXPECT_EQ(max_domain_sessions, count("users_domain_sessions"));

  // The first and last bound origins still return their ids and verify.
  for (int i : {0, max_domain_sessions - 1}) {
    EXPECT_EQ(bound[i], get_or_create_domain_session_id(ctx, sid, origin(i)));
    EXPECT_EQ(alice_id, verify_session(ctx, bound[i], false));
  }
  // The other session still has room, giving max_domain_sessions + 1 rows in all.
  const std::string others = get_or_create_domain_session_id(ctx, other, origin(max_domain_sessions));
  EXPECT_EQ(alice_id, verify_session(ctx, others, false));
  EXPECT_EQ(max_domain_sessions + 1, count("users_domain_sessions"));
}

// Every relay visit of a logged-in browser repeats a pair bound before, and
// verifies the same session again: neither may need the database's write lock.
TEST_F(Sessions, RepeatsWriteNothing) {
  const std::string sid = login_alice();
  const std::string a = get_or_create_domain_session_id(ctx, sid, "https://a.test:443/");
  // One second on, so the verify below slides last_access, leaving nothing to write in the block
  // that follows.
  clock.advance(1);
  verify_session(ctx, sid, true);
  {
    log_capture log;
    EXPECT_EQ(a, get_or_create_domain_session_id(ctx, sid, "https://a.test:443/"));
    EXPECT_EQ(alice_id, verify_session(ctx, sid, true));
    EXPECT_EQ(alice_id, verify_session(ctx, a, false));
    // Still the same second: the pair exists and last_access equals now, so no INSERT or UPDATE
    // runs.
    EXPECT_FALSE(ran(log, "INSERT")) << log.text();
    EXPECT_FALSE(ran(log, "UPDATE")) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("Verified successfully. Returning UID")) << log.text();
  }
  // The next second slides the session again.
  clock.advance(1);
  {
    log_capture log;
    EXPECT_EQ(alice_id, verify_session(ctx, a, false));
    // One second later last_access lags now, so verifying writes an UPDATE.
    EXPECT_TRUE(ran(log, "UPDATE")) << log.text();
  }

  // A login that finds nothing expired deletes nothing either.
  log_capture log;
  login_alice();
  EXPECT_FALSE(ran(log, "DELETE")) << log.text();
  // The purge is announced in the log even though no DELETE runs.
  EXPECT_NE(std::string::npos, log.text().find("Purging out expired users sessions"));
}

// Also when the other request took the session's last place: the pair is bound.
TEST_F(Sessions, DomainSessionBoundByAnotherRequestMeanwhileIsHandedOut) {
  // With max_domain_sessions - 1 held, the other writer's row takes the session's last free place.
  for (const int held : {0, max_domain_sessions - 1}) {
    const std::string sid = login_alice();
    for (int i = 0; i < held; ++i) {
      const std::string origin = "https://o" + std::to_string(i) + ".test:443/";
      // Rows are inserted directly, with ids of the origin plus "x".
      db.exec("INSERT INTO users_domain_sessions VALUES ('" + origin + "x', '" + sid + "', '" + origin + "')");
    }
    const std::string theirs = "https://a.test:443/0123456789abcdef0123456789abcdef";
    // The hook fires just before the conditional INSERT, which adds a row only while the session
    // holds fewer than ?4. The action stores the same origin first, under another id.
    set_logger(std::make_unique<before_statement>(
        "INSERT INTO users_domain_sessions SELECT ?1, ?2, ?3 WHERE "
        "(SELECT count(*) FROM users_domain_sessions WHERE session_id = ?2) < ?4",
        [&] {
          db.exec("INSERT INTO users_domain_sessions VALUES ('" + theirs + "', '" + sid + "', 'https://a.test:443/')");
        }));
    // Our call must return the other writer's id and add no second row for the origin.
    const std::string ours = get_or_create_domain_session_id(ctx, sid, "https://a.test:443/");
    // Restores a stderr logger, so later statements are not hooked.
    set_logger(std::make_unique<StderrLog>());
    EXPECT_EQ(theirs, ours) << held;
    EXPECT_EQ(std::to_string(held + 1),
              db.query("SELECT count(*) FROM users_domain_sessions WHERE session_id = '" + sid + "'"));
    // Clears the bindings so the next held value starts from none.
    db.exec("DELETE FROM users_domain_sessions");
  }
}

TEST_F(Sessions, ClosingThroughOneOriginEndsTheSessionEverywhere) {
  const std::string sid = login_alice();
  const std::string a = get_or_create_domain_session_id(ctx, sid, "https://a.test:443/");
  const std::string b = get_or_create_domain_session_id(ctx, sid, "https://b.test:443/");
  // Closing by a domain id ends the underlying session.
  close_session(ctx, a);
  for (const std::string& id : {sid, a, b})
    EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, id, false); })) << id;
  // The two domain rows remain, but they no longer resolve because their session is gone.
  EXPECT_EQ(2, count("users_domain_sessions"));

  log_capture log;
  // Neither unknown id throws; the log holds a success line and the No such session failure for
  // the unknown domain id.
  close_session(ctx, "0123456789abcdef0123456789abcdef");
  close_session(ctx, "https://a.test:443/unknown");
  EXPECT_NE(std::string::npos, log.text().find("Closed successfully"));
  EXPECT_NE(std::string::npos,
            log.text().find("Closing session https://a.test:443/unknown failed: No such session"));
}

TEST_F(Sessions, AuthenticateArgumentRules) {
  const optional<std::string> alice("alice"), nobody("nobody"), uid(alice_id), secret("secret");
  const optional<std::string> wrong("Secret"), unknown_uid("22222222-2222-2222-2222-222222222222");
  struct row {
    const char* caller;
    optional<std::string> login, user_id, password;
    const char* expected;
  } rows[] = {
      {"app-a", alice, uid, secret, "invalid_parameter"},
      {"app-a", none, none, secret, "invalid_parameter"},
      {"app-a", nobody, none, secret, "invalid_credentials"},
      {"app-a", nobody, none, none, "no_such_user"},
      {"app-a", none, std::string(), none, "no_such_user"},
      {"app-a", none, std::string(), secret, "invalid_credentials"},
      {"app-a", none, unknown_uid, secret, "invalid_credentials"},
      {"app-a", none, unknown_uid, none, "no_such_user"},
      {"app-a", alice, none, wrong, "invalid_credentials"},
      {"app-a", none, uid, none, "ok"},
      {"app-b", none, uid, none, "permission_denied"},
      {"", alice, none, none, "permission_denied"},
      {"", nobody, none, none, "no_such_user"},
      {"", alice, none, secret, "ok"},
      {"app-b", none, uid, secret, "ok"},
  };
  // Each row sets the caller application; expected is an outcome name or "ok".
  for (const row& r : rows) {
    ctx.app_id = r.caller;
    // The rows show that login and user id are exclusive and one is required. Without a password,
    // only the user's own application gets in. An unknown user gives no_such_user without a
    // password and invalid_credentials with one.
    EXPECT_EQ(r.expected, outcome([&] { authenticate(ctx, r.login, r.user_id, r.password); }))
        << "caller '" << r.caller << "' login " << r.login << " user id " << r.user_id << " password "
        << r.password;
  }
  // Only the three "ok" rows opened sessions.
  EXPECT_EQ(3, count("users_sessions"));
}

// A login for a base URL checks the URL after the credentials and before the
// session exists: a refused URL leaves neither a session nor a domain session.
TEST_F(Sessions, RefusedBaseUrlOpensNoSession) {
  const optional<std::string> alice("alice"), secret("secret");
  const auto login_at = [&](const std::string& base_url, const optional<std::string>& password) {
    // The last argument is the text of the refusal for a URL without a host, as the "/relative"
    // row shows.
    return authenticate_for_base_url(ctx, alice, none, password, base_url, "no host");
  };
  const std::string short_host = "https://a.test/";
  // A URL of exactly max_url_length bytes.
  const std::string at_bound = short_host + std::string(max_url_length - short_host.size(), 'p');
  // Within the bound as a URL, but its origin gains ":443".
  const std::string origin_over = "https://" + std::string(max_url_length - 9, 'h') + "/";
  const struct {
    const char* what;
    std::string base_url;
    const char* expected;
  } refused[] = {
      {"20000-byte path", short_host + std::string(20000, 'p'), "invalid_parameter"},
      {"one byte over the bound", at_bound + "p", "invalid_parameter"},
      {"long host", "https://" + std::string(9000, 'h') + "/x", "invalid_parameter"},
      {"origin over the bound", origin_over, "invalid_parameter"},
      {"host longer than DNS carries", "https://" + std::string(max_host_length + 1, 'h') + "/",
       "invalid_parameter"},
      {"port longer than a port number", "https://a.test:000443/", "invalid_parameter"},
      {"no host", "/relative", "no host"},
      {"other scheme", "ftp://a.test/", "Unknown URL scheme: ftp"},
  };
  // A refusal comes either as an identity outcome or as unusable_base_url, whose text is compared
  // instead.
  for (const auto& r : refused) {
    std::string got;
    try {
      got = outcome([&] { login_at(r.base_url, secret); });
    } catch (const unusable_base_url& e) {
      got = e.what();
    }
    EXPECT_EQ(r.expected, got) << r.what;
    // A wrong password fails on credentials whatever the URL, because credentials are checked
    // first.
    EXPECT_EQ("invalid_credentials", outcome([&] { login_at(r.base_url, std::string("wrong")); })) << r.what;
  }
  EXPECT_EQ(0, count("users_sessions"));
  EXPECT_EQ(0, count("users_domain_sessions"));

  const std::string longest_host(max_host_length, 'h');
  const std::pair<std::string, std::string> accepted[] = {
      {"http://a.test/x?y#z", "http://a.test:80/"},
      {at_bound, "https://a.test:443/"},
      {"https://" + longest_host, "https://" + longest_host + ":443/"}};
  // Each accepted URL yields its origin with the scheme's default port, followed by 32 hex
  // characters.
  for (const auto& a : accepted) {
    const base_url_session session = login_at(a.first, secret);
    EXPECT_EQ(a.second, session.domain_session_id.substr(0, a.second.size())) << a.second;
    EXPECT_EQ(a.second.size() + 32, session.domain_session_id.size());
    // true takes session_id as a plain id; the domain id is verified with false.
    EXPECT_EQ(alice_id, verify_session(ctx, session.session_id, true));
    EXPECT_EQ(alice_id, verify_session(ctx, session.domain_session_id, false));
  }
  EXPECT_EQ(3, count("users_sessions"));
}

// Deleting a user ends every session it had, under each of its ids, and no other.
TEST_F(Sessions, DeletingTheUserEndsItsSessionsOnly) {
  // A second user whose sessions must survive.
  const char* const bob_id = "22222222-2222-2222-2222-222222222222";
  db.exec(std::string("INSERT INTO users VALUES ('") + bob_id + "', 'bob', '" +
          hash_password("secret", "sha1") + "', 'sha1', 'app-a')");
  const std::string first = login_alice(), second = login_alice();
  const std::string bob = authenticate(ctx, std::string("bob"), none, std::string("secret"));
  const std::vector<std::string> alices = {
      first, second, get_or_create_domain_session_id(ctx, first, "https://a.test:443/"),
      get_or_create_domain_session_id(ctx, second, "https://b.test:443/")};
  const std::string bobs_domain = get_or_create_domain_session_id(ctx, bob, "https://a.test:443/");

  delete_user(ctx, alice_id);
  for (const std::string& id : alices)
    EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, id, false); })) << id;
  // The plain-id path also refuses the deleted user's session.
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, first, true); }));
  // Only bob's session and bob's binding remain.
  EXPECT_EQ(1, count("users_sessions"));
  EXPECT_EQ(1, count("users_domain_sessions"));
  EXPECT_EQ(bob_id, verify_session(ctx, bob, false));
  EXPECT_EQ(bob_id, verify_session(ctx, bobs_domain, false));
}

// Front ends open one connection per request; several processes share the file.
TEST(SessionsConcurrency, EightProcessesShareOneDatabase) {
  // Made before the fork, so every child opens the same file.
  temp_database db;
  const int processes = 8, operations = 500;
  session_storage storage(timeout);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    // The child runs the body below; the parent records the pid and goes on to fork the next.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid > 0) {
      children.push_back(pid);
      continue;
    }
    // The child's exit code: 0 on success, 1 for a std::exception, 2 for an identity exception, 3
    // when a closed session still verifies.
    int status = 0;
    try {
      // One request: a fresh connection and context, as corvane and mirrane build them.
      auto request = [&](const std::function<void(context&)>& op) {
        // Each operation gets its own request_scope, so it uses a fresh connection.
        request_scope scope(db.path(), storage, "", "", "");
        scope.ctx().app_id = "app-" + std::to_string(p);
        op(scope.ctx());
      };
      std::vector<std::string> logins, open_sessions, closed_sessions;
      for (int i = 0; i < operations; ++i) {
        // The first operation always creates a user. After that, i % 4 cycles through create,
        // login, verify and close.
        switch (logins.empty() ? 0 : i % 4) {
          case 0: {
            const std::string login = "p" + std::to_string(p) + "-u" + std::to_string(i);
            request([&](context& ctx) { create_user(ctx, login, none, "pw" + login, none); });
            logins.push_back(login);
            break;
          }
          case 1: {
            const std::string& login = logins[i % logins.size()];
            request([&](context& ctx) {
              open_sessions.push_back(authenticate(ctx, login, none, "pw" + login));
            });
            break;
          }
          case 2:
            if (!open_sessions.empty())
              request([&](context& ctx) { verify_session(ctx, open_sessions[i % open_sessions.size()], false); });
            break;
          case 3:
            // At least one session is kept open; the newest is the one closed.
            if (open_sessions.size() > 1) {
              request([&](context& ctx) { close_session(ctx, open_sessions.back()); });
              closed_sessions.push_back(open_sessions.back());
              open_sessions.pop_back();
            }
            break;
        }
      }
      // The final check, in one request: open sessions verify and closed ones give
      // no_such_session.
      request([&](context& ctx) {
        for (const std::string& sid : open_sessions) verify_session(ctx, sid, false);
        for (const std::string& sid : closed_sessions)
          if (outcome([&] { verify_session(ctx, sid, false); }) != "no_such_session") status = 3;
      });
    } catch (const std::exception& e) {
      std::cerr << "process " << p << ": " << e.what() << std::endl;
      status = 1;
    } catch (const ae_exception&) {
      std::cerr << "process " << p << ": identity exception" << std::endl;
      status = 2;
    }
    // _exit skips atexit handlers and stdio flushing, which belong to the parent's test run.
    _exit(status);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  EXPECT_EQ("ok", db.query("PRAGMA integrity_check"));
  // Users are created at i = 0, 4, …, 496, which is 125 per process, so 8 × 125 = 1000.
  EXPECT_EQ(std::to_string(processes * (operations / 4)), db.query("SELECT count(*) FROM users"));
}

}  // namespace

// A database still locked after the busy timeout is a storage failure, not an
// origin that already has its id (which would then be reported as no session).
TEST_F(Sessions, LockedDatabaseIsNotTakenForAnExistingDomainSession) {
  const std::string sid = login_alice();
  // A second connection holds an exclusive lock on the file.
  sqlite3x::sqlite3_connection holder(db.path());
  holder.executenonquery("BEGIN EXCLUSIVE");
  // Our connection waits only 20 ms for the lock before failing.
  connection.setbusytimeout(20);
  // The lock failure must surface as database_error, not be read as an existing binding.
  EXPECT_THROW(get_or_create_domain_session_id(ctx, sid, "https://a.test:443/"), sqlite3x::database_error);
  holder.executenonquery("ROLLBACK");
  // Once the lock is released, the same call binds the origin.
  EXPECT_EQ("https://a.test:443/", get_or_create_domain_session_id(ctx, sid, "https://a.test:443/").substr(0, 19));
}
