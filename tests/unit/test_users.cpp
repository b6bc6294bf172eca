/*
 * Exercises the user-account functions against a test database. It covers creation and its order
 * of checks, login uniqueness across applications, owner-only operations, password changes and
 * stored hash types, and password-page URLs. It also covers listing, deletion with its sessions,
 * bounds on stored text, costly or over-long passwords, and what the log shows around secrets. The
 * Users fixture registers app-a, with restore and change-password URL templates, and app-b,
 * without them, then creates alice under app-a. Tests set ctx.app_id to act as a given caller and
 * compare failures by the short names outcome returns, with "ok" when nothing is thrown.
 */
#include <functional>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "base/database.h"
#include "base/exceptions.h"
#include "base/password.h"
#include "base/session_id.h"
#include "base/users.h"
#include "test_support.h"

using boost::none;
using boost::optional;
using testing_support::log_capture;

using testing_support::outcome;

namespace {

// Overlapping occurrences are counted too, because each search restarts one character past the
// previous match rather than after its end.
size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// database_request supplies the db, ctx and connection members used below. The constructor runs
// before each test, so every test starts with the two applications and alice.
class Users : public ::testing::Test, protected testing_support::database_request {
 protected:
  Users() {
    // The restore template holds $uid twice; PasswordPageUrls expects both to be replaced. app-b
    // has NULL in both URL columns.
    db.exec(
        "INSERT INTO applications VALUES ('app-a', 'A', 'A', '1', '', NULL, '', "
        "'https://a.test/restore?u=$uid&again=$uid', 'https://a.test/change/$uid', NULL);"
        "INSERT INTO applications VALUES ('app-b', 'B', 'B', '1', '', NULL, '', NULL, NULL, NULL);");
    ctx.app_id = "app-a";
    // alice is created with app-a as the caller, which becomes her owner, and with no hash type,
    // so her password is hashed as SHA-1.
    alice = create_user(ctx, "alice", none, "secret", none);
  }

  std::string stored_hash(const std::string& id) {
    // Returns the hash and its type joined by a space, so one comparison covers both columns. The
    // id is pasted into the SQL, so only test-made ids belong here.
    return db.query("SELECT password || ' ' || password_hash_type FROM users WHERE id = '" + id + "'");
  }
  // ctx.app_id stays changed after the call, so any later line that relies on a particular caller
  // must set it again.
  std::string as(const std::string& app, const std::function<void()>& f) {
    ctx.app_id = app;
    return outcome(f);
  }

  std::string alice;
};

TEST_F(Users, CreateUserStoresTheSha1OfThePassword) {
  // 36 is the length of a UUID's hyphenated text form.
  EXPECT_EQ(36u, alice.size());
  EXPECT_EQ(hash_password("secret", "sha1") + " sha1", stored_hash(alice));
  const get_user_result user = get_user(ctx, alice);
  EXPECT_EQ("alice", user.login);
  EXPECT_EQ("app-a", user.owner_id);
  EXPECT_EQ(alice, get_user_id(ctx, "alice"));
  // An unknown login throws no_such_user rather than returning an empty id.
  EXPECT_EQ("no_such_user", outcome([&] { get_user_id(ctx, "bob"); }));
}

TEST_F(Users, CreateUserChecksInOrder) {
  // Each row is refused at a different check, and together the rows fix their order. A malformed
  // uid is refused first, then a uid already taken, then an empty login, then an anonymous caller.
  // After those come an unknown hash type name ("SHA1" in upper case) and a login held under
  // another application.
  const optional<std::string> bad_uid("not-a-uuid"), taken(alice), fresh("ABCDEF00-0000-4000-8000-000000000000");
  struct row {
    const char* caller;
    const char* login;
    optional<std::string> user_id, hash_type;
    const char* expected;
  } rows[] = {
      {"", "", bad_uid, none, "invalid_parameter"},
      {"", "", taken, none, "duplicate_uid"},
      {"", "", none, none, "invalid_parameter"},
      {"", "bob", fresh, none, "permission_denied"},
      {"app-a", "bob", fresh, std::string("SHA1"), "invalid_parameter"},
      {"app-b", "alice", none, none, "duplicate_login"},
  };
  // After the loop the table still holds only alice, so none of the refusals stored a row.
  for (const row& r : rows)
    EXPECT_EQ(r.expected, as(r.caller, [&] { create_user(ctx, r.login, r.user_id, "pw", r.hash_type); }))
        << "caller '" << r.caller << "' login '" << r.login << "' uid " << r.user_id;
  EXPECT_EQ("1", db.query("SELECT count(*) FROM users"));

  // A given id is stored as written; its lowercase form is another id.
  ctx.app_id = "app-a";
  // A supplied id comes back exactly as written, upper case included.
  EXPECT_EQ(*fresh, create_user(ctx, "bob", fresh, "pw", none));
  EXPECT_EQ("duplicate_uid", outcome([&] { create_user(ctx, "carol", fresh, "pw", none); }));
  // The lower-case spelling is accepted as a different new id, so ids are compared as exact text.
  EXPECT_EQ("ok", outcome([&] {
              create_user(ctx, "carol", std::string("abcdef00-0000-4000-8000-000000000000"), "pw", none);
            }));
}

TEST_F(Users, ImportedMd5HashIsKeptAndAuthenticates) {
  // The well-known MD5 digest of "password".
  const std::string password = "password", hex = "5f933566e6a228758725650790720349";
  // With a hash type given, the password argument is stored as the hash itself, unchanged.
  const std::string id = create_user(ctx, "imported", none, hex, std::string("md5"));
  EXPECT_EQ(hex + " md5", stored_hash(id));
  // A successful authenticate returns a 32-character session id. The digest sent as a password
  // does not match, because it is hashed like any password before the comparison.
  EXPECT_EQ(32u, authenticate(ctx, std::string("imported"), none, password).size());
  EXPECT_EQ("invalid_credentials", outcome([&] { authenticate(ctx, std::string("imported"), none, hex); }));
}

TEST_F(Users, LoginsAreUniqueAcrossApplications) {
  ctx.app_id = "app-b";
  const std::string bob = create_user(ctx, "bob", none, "pw", none);
  // Uniqueness spans applications: bob under app-b cannot take app-a's "alice", whether by rename
  // or by copy.
  EXPECT_EQ("duplicate_login", outcome([&] { change_login(ctx, bob, "alice"); }));
  EXPECT_EQ("duplicate_login", outcome([&] { duplicate_user(ctx, bob, "alice"); }));
  // Renaming a user to the login they already hold is accepted.
  EXPECT_EQ("ok", outcome([&] { change_login(ctx, bob, "bob"); }));
  change_login(ctx, bob, "robert");
  EXPECT_EQ(bob, get_user_id(ctx, "robert"));

  // The copy gets a new id, the same stored hash and type, and the caller's application as owner.
  const std::string copy = duplicate_user(ctx, bob, "bobby");
  EXPECT_NE(bob, copy);
  EXPECT_EQ(stored_hash(bob), stored_hash(copy));
  EXPECT_EQ("app-b", get_user(ctx, copy).owner_id);
}

TEST_F(Users, OwnerOnlyOperationsCheckUserThenCaller) {
  const std::string unknown = "22222222-2222-2222-2222-222222222222";
  // Each operation is tried on a nonexistent id, then on alice as an anonymous caller and as
  // app-b. The unknown id gives no_such_user even to an anonymous caller, so the user is looked up
  // before the caller is checked.
  const std::function<void(const std::string&)> ops[] = {
      [&](const std::string& id) { duplicate_user(ctx, id, "copy"); },
      [&](const std::string& id) { delete_user(ctx, id); },
      [&](const std::string& id) { get_user_password(ctx, id); },
      [&](const std::string& id) { change_login(ctx, id, "renamed"); },
      [&](const std::string& id) { change_password(ctx, id, none, "new", none); },
      [&](const std::string& id) { transfer_ownership(ctx, id, "app-b"); },
  };
  for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
    EXPECT_EQ("no_such_user", as("", [&] { ops[i](unknown); })) << "operation " << i;
    EXPECT_EQ("permission_denied", as("", [&] { ops[i](alice); })) << "operation " << i;
    EXPECT_EQ("permission_denied", as("app-b", [&] { ops[i](alice); })) << "operation " << i;
  }
  // None of the refused calls changed alice's login, hash or owner.
  EXPECT_EQ("alice", get_user(ctx, alice).login);
  EXPECT_EQ(hash_password("secret", "sha1") + " sha1", stored_hash(alice));
  EXPECT_EQ("app-a", get_user(ctx, alice).owner_id);
}

TEST_F(Users, ChangePassword) {
  const std::string before = stored_hash(alice);
  // A wrong old password is refused and leaves the stored hash as it was.
  EXPECT_EQ("invalid_credentials", outcome([&] { change_password(ctx, alice, std::string("wrong"), "new", none); }));
  EXPECT_EQ(before, stored_hash(alice));
  // An unknown hash type name is refused even when no old password is given.
  EXPECT_EQ("invalid_parameter", outcome([&] { change_password(ctx, alice, none, "x", std::string("rot13")); }));

  change_password(ctx, alice, std::string("secret"), "second", none);
  EXPECT_EQ(hash_password("second", "sha1") + " sha1", stored_hash(alice));
  // With no old password and a hash type, the owner sets a raw hash, which is stored as passed.
  change_password(ctx, alice, none, "ABCDEF", std::string("md5"));
  EXPECT_EQ("ABCDEF md5", stored_hash(alice));
  const passwd_hash stored = get_user_password(ctx, alice);
  EXPECT_EQ("ABCDEF", stored.password);
  EXPECT_EQ("md5", stored.password_hash_type);
}

TEST_F(Users, TransferToUnknownApplication) {
  // The target application need not be registered. After the transfer app-a is no longer the owner
  // and loses owner access.
  transfer_ownership(ctx, alice, "app-unregistered");
  EXPECT_EQ("app-unregistered", get_user(ctx, alice).owner_id);
  EXPECT_EQ("permission_denied", outcome([&] { delete_user(ctx, alice); }));
  // Once the owner has no row in applications, both password-URL functions report no_such_user.
  EXPECT_EQ("no_such_user", outcome([&] { get_restore_password_url(ctx, none, alice); }));
  EXPECT_EQ("no_such_user", outcome([&] { get_change_password_url(ctx, alice); }));
}

TEST_F(Users, PasswordPageUrls) {
  // Every $uid in the template is replaced by the user's id.
  const std::string restore = "https://a.test/restore?u=" + alice + "&again=" + alice;
  EXPECT_EQ(optional<std::string>(restore), get_restore_password_url(ctx, none, alice));
  // The user can be named by login or by id, with the same result.
  EXPECT_EQ(optional<std::string>(restore), get_restore_password_url(ctx, std::string("alice"), none));
  EXPECT_EQ(optional<std::string>("https://a.test/change/" + alice), get_change_password_url(ctx, alice));

  ctx.app_id = "app-b";
  const std::string bob = create_user(ctx, "bob", none, "pw", none);
  // An application without a template yields none, not an error.
  EXPECT_EQ(none, get_restore_password_url(ctx, std::string("bob"), none));
  EXPECT_EQ(none, get_change_password_url(ctx, bob));

  ctx.app_id = "";
  const optional<std::string> login("alice");
  // Exactly one of login and id must be given: both, or neither, is invalid_parameter. An empty
  // login counts as given and simply finds no user.
  EXPECT_EQ("invalid_parameter", outcome([&] { get_restore_password_url(ctx, login, alice); }));
  EXPECT_EQ("invalid_parameter", outcome([&] { get_restore_password_url(ctx, none, none); }));
  EXPECT_EQ("no_such_user", outcome([&] { get_restore_password_url(ctx, std::string(), none); }));
  // An empty id is refused as a parameter before any lookup.
  EXPECT_EQ("invalid_parameter", outcome([&] { get_change_password_url(ctx, ""); }));
}

TEST_F(Users, ListUsersShowsTheCallersOwn) {
  ctx.app_id = "app-b";
  const std::string bob = create_user(ctx, "bob", none, "pw", none);
  // Only users owned by the calling application are listed, so an anonymous caller gets an empty
  // list.
  const std::vector<user_id_login> list = list_users(ctx);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(bob, list[0].id);
  EXPECT_EQ("bob", list[0].login);
  ctx.app_id = "";
  EXPECT_TRUE(list_users(ctx).empty());
}

TEST_F(Users, DeleteUser) {
  // Opens a session for alice with her owning application as caller and no password passed, then
  // adds a domain session for one origin.
  const std::string sid = authenticate(ctx, none, alice, none);
  get_or_create_domain_session_id(ctx, sid, "https://a.test:443/");

  // The sessions go only with the account: a refused delete leaves all three.
  db.exec("CREATE TRIGGER keep_users BEFORE DELETE ON users BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_THROW(delete_user(ctx, alice), sqlite3x::database_error);
  EXPECT_EQ(alice, verify_session(ctx, sid, false));
  EXPECT_EQ("1", db.query("SELECT count(*) FROM users_domain_sessions"));
  db.exec("DROP TRIGGER keep_users");

  // After a real delete, the user, her session and her domain session are all gone.
  delete_user(ctx, alice);
  EXPECT_EQ("no_such_user", outcome([&] { get_user(ctx, alice); }));
  EXPECT_EQ("no_such_session", outcome([&] { verify_session(ctx, sid, false); }));
  EXPECT_EQ("0", db.query("SELECT count(*) FROM users_domain_sessions"));
}

TEST_F(Users, PlainPasswordsNeverReachTheLog) {
  const std::string password = "Zq7-plaintext-marker";
  // Capturing at debug level means every trace line written during these calls is searched.
  log_capture log(LEVEL_DEBUG);
  const std::string id = create_user(ctx, "dave", none, password, none);
  authenticate(ctx, std::string("dave"), none, password);
  EXPECT_EQ("invalid_credentials", outcome([&] { authenticate(ctx, none, id, password + "x"); }));
  change_password(ctx, id, password, password + "2", none);

  // The password appears masked in a trace line and in the creation message, and the marker text
  // appears nowhere in the log.
  EXPECT_NE(std::string::npos, log.text().find("\tPassword: ***"));
  EXPECT_NE(std::string::npos, log.text().find("Creating new user: (dave, ***)"));
  EXPECT_EQ(std::string::npos, log.text().find(password)) << log.text();
}

// Neither a new user's stored hash nor an imported one reaches the log: the
// statements' trace shows their password columns as "***".
TEST_F(Users, PasswordHashesNeverReachTheLog) {
  const std::string password = "Zq7-hash-marker";
  const std::string sha1 = hash_password(password, "sha1");
  const std::string imported = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";  // md5_crypt of "password"
  const std::string changed = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  log_capture log(LEVEL_DEBUG);
  const std::string id = create_user(ctx, "erin", none, password, none);
  create_user(ctx, "frank", none, imported, std::string("md5_crypt"));
  authenticate(ctx, std::string("frank"), none, std::string("password"));
  change_password(ctx, id, password, changed, std::string("md5"));

  // In the insert for erin, bind 2 is the login and bind 3 the password column, masked. In the
  // change, bind 1 is the new raw hash, masked, and bind 2 its type, shown.
  EXPECT_NE(std::string::npos, log.text().find("[dbg] \tbind (2): erin\n[dbg] \tbind (3): ***\n"));
  EXPECT_NE(std::string::npos, log.text().find("[dbg] \tbind (1): ***\n[dbg] \tbind (2): md5\n"));
  // Covers the SHA-1 of the new password, the imported text, the new raw hash and the plain
  // password.
  for (const std::string& secret : {sha1, imported, changed, password})
    EXPECT_EQ(std::string::npos, log.text().find(secret)) << secret << "\n" << log.text();
}

// Every text a caller stores has a bound, and logins are one line: a refusal
// is invalid_parameter and changes nothing.
TEST_F(Users, StoredTextsAreBounded) {
  ctx.app_id = "app-b";
  // bob adds a second row under another owner, so the snapshot covers more than alice.
  const std::string bob = create_user(ctx, "bob", none, "pw", none);
  // One text snapshot of every stored id, login, hash and owner, compared after the refusals to
  // show that nothing changed.
  const std::string before = db.query("SELECT group_concat(id || login || password || owner_id) FROM users");
  ctx.app_id = "app-a";
  // login_over and the application id have 257 bytes, one past the 256 accepted below.
  // password_over has 4097 bytes, one past 4096, and hash_over has 2049.
  const std::string login_over(257, 'l'), password_over(4097, 'p'), hash_over(2049, 'h');
  const std::string md5 = "5f933566e6a228758725650790720349";
  const struct {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      {"long login", [&] { create_user(ctx, login_over, none, "pw", none); }},
      {"tab in login", [&] { create_user(ctx, "a\tb", none, "pw", none); }},
      {"newline in login", [&] { create_user(ctx, "a\nb", none, "pw", none); }},
      {"DEL in login", [&] { create_user(ctx, "ab\x7f", none, "pw", none); }},
      {"long password", [&] { create_user(ctx, "carol", none, password_over, none); }},
      {"long imported hash", [&] { create_user(ctx, "carol", none, hash_over, std::string("hmac_sha1_base64")); }},
      {"long new login", [&] { change_login(ctx, alice, login_over); }},
      {"control byte in new login", [&] { change_login(ctx, alice, "al\x01ice"); }},
      {"C1 control in login", [&] { create_user(ctx, "a\xc2\x9b" "2J", none, "pw", none); }},
      {"C1 control in new login", [&] { change_login(ctx, alice, "al\xc2\x9dice"); }},
      {"C1 control in copy login", [&] { duplicate_user(ctx, alice, "\xc2\x80"); }},
      {"login not UTF-8", [&] { create_user(ctx, "a\x9b" "2J", none, "pw", none); }},
      {"long copy login", [&] { duplicate_user(ctx, alice, login_over); }},
      {"long new password", [&] { change_password(ctx, alice, none, password_over, none); }},
      {"long new hash", [&] { change_password(ctx, alice, none, hash_over, std::string("hmac_sha1_base64")); }},
      {"long application id", [&] { transfer_ownership(ctx, alice, std::string(257, 'a')); }},
  };
  // Each call is refused as invalid_parameter. Tab, newline, DEL, other C0 bytes, C1 controls and
  // non-UTF-8 bytes in a login count the same as excess length.
  for (const auto& r : refused) EXPECT_EQ("invalid_parameter", outcome(r.call)) << r.what;
  EXPECT_EQ(before, db.query("SELECT group_concat(id || login || password || owner_id) FROM users"));

  // At the bounds, and with bytes of other scripts, all is taken.
  const std::string login_at(256, 'l'), password_at(4096, 'p');
  // A login of exactly 256 bytes and a password of exactly 4096 are taken, and the full-length
  // password still authenticates.
  const std::string id = create_user(ctx, login_at, none, password_at, none);
  EXPECT_EQ(32u, authenticate(ctx, login_at, none, password_at).size());
  // Multi-byte UTF-8 characters and a space are allowed in a login.
  EXPECT_EQ("ok", outcome([&] { change_login(ctx, id, "J\xc3\xb8rgen \xe6\x9d\x8e"); }));
  EXPECT_EQ("ok", outcome([&] { change_password(ctx, id, none, md5, std::string("md5")); }));
  EXPECT_EQ("ok", outcome([&] { transfer_ownership(ctx, id, std::string(256, 'a')); }));
}

// An imported blowfish text above the cost bound would hold a process for up
// to a day per login: it is refused, and one already stored never matches.
TEST_F(Users, CostlyHashesAreRefusedAndStoredOnesNeverMatch) {
  // 53 filler characters give this text the same 60-character length as the cheap one below.
  const std::string costly = "$2a$31$" + std::string(53, 'B');
  const std::string cheap = "$2a$04$SaltSaltSaltSaltSaltSeRMe2hKr.G.v2K7WItx6FvchDTLneOYy";  // "correct horse"
  const optional<std::string> blowfish("blowfish");
  // Costs 31, 13 and 99 are each refused, under the 2a, 2y and 2b prefixes, by both create_user
  // and change_password. Cost 04 is accepted below, so the bound lies between 4 and 12.
  for (const std::string& text : {costly, "$2y$13$" + std::string(53, 'B'), "$2b$99$" + std::string(53, 'B')}) {
    EXPECT_EQ("invalid_parameter", outcome([&] { create_user(ctx, "mallory", none, text, blowfish); })) << text;
    EXPECT_EQ("invalid_parameter", outcome([&] { change_password(ctx, alice, none, text, blowfish); })) << text;
  }
  const std::string imported = create_user(ctx, "imported", none, cheap, blowfish);
  EXPECT_EQ(32u, authenticate(ctx, std::string("imported"), none, std::string("correct horse")).size());

  // Inserted straight into the table, so the import checks never see it, as with a row stored
  // before the bound existed.
  db.exec("INSERT INTO users VALUES ('99999999-9999-4999-8999-999999999999', 'mallory', '" + costly +
          "', 'blowfish', 'app-a')");
  log_capture log(LEVEL_WARNING);
  // The costly stored hash is never evaluated. Both the login and the password change answer
  // invalid_credentials, and each writes one warning, so the count is two.
  EXPECT_EQ("invalid_credentials", outcome([&] { authenticate(ctx, std::string("mallory"), none, std::string("x")); }));
  EXPECT_EQ("invalid_credentials", outcome([&] {
              change_password(ctx, "99999999-9999-4999-8999-999999999999", std::string("x"), "new", none);
            }));
  EXPECT_EQ(2u, count_lines(log.text(), "[wrn] A stored password hash of type 'blowfish' asks for more work "
                                        "than a check may take; it never matches\n"));
}

// A password over the length bound never matches, not even the one a stored
// hash was made from (a row imported before the bound, say): neither a login
// nor a change that proves the old password takes it, and none can be set.
TEST_F(Users, PasswordsOverTheLengthBoundNeverMatch) {
  // The stored row is a genuine SHA-1 of this text, so only the length rule can make the later
  // checks fail.
  const std::string over(max_password_length + 1, 'p');
  const std::string id = "99999999-9999-4999-8999-999999999999";
  db.exec("INSERT INTO users VALUES ('" + id + "', 'long', '" + hash_password(over, "sha1") +
          "', 'sha1', 'app-a')");
  const std::string before = stored_hash(id);
  // Anything the three checks write to stderr is captured and dropped, keeping it out of the test
  // output.
  testing::internal::CaptureStderr();
  EXPECT_EQ("invalid_credentials", outcome([&] { authenticate(ctx, std::string("long"), none, over); }));
  EXPECT_EQ("invalid_credentials", outcome([&] { authenticate(ctx, none, id, over); }));
  EXPECT_EQ("invalid_credentials", outcome([&] { change_password(ctx, id, over, "new", none); }));
  testing::internal::GetCapturedStderr();
  // Setting an over-long password is a parameter error, not a credential error.
  EXPECT_EQ("invalid_parameter", outcome([&] { change_password(ctx, id, none, over, none); }));
  EXPECT_EQ("invalid_parameter", outcome([&] { create_user(ctx, "longer", none, over, none); }));
  EXPECT_EQ(before, stored_hash(id));
  // None of the refused logins created a session.
  EXPECT_EQ("0", db.query("SELECT count(*) FROM users_sessions"));
}

}  // namespace

// Only a refused row is a duplicate: a database still locked after the busy
// timeout is a storage failure, so the caller never renames a login that was free.
TEST_F(Users, LockedDatabaseIsNotReportedAsDuplicateLogin) {
  // A second connection to the same file holds an exclusive lock, so every write by the code under
  // test has to wait for it.
  sqlite3x::sqlite3_connection holder(db.path());
  holder.executenonquery("BEGIN EXCLUSIVE");
  // A 20 ms busy timeout keeps the three locked calls short; the usual timeout comes back after
  // the rollback.
  connection.setbusytimeout(20);
  // Each of the three calls reports the lock as database_error, not as duplicate_login.
  EXPECT_THROW(create_user(ctx, "dora", none, "secret", none), sqlite3x::database_error);
  EXPECT_THROW(change_login(ctx, alice, "alicia"), sqlite3x::database_error);
  EXPECT_THROW(duplicate_user(ctx, alice, "alice2"), sqlite3x::database_error);
  holder.executenonquery("ROLLBACK");
  connection.setbusytimeout(DB_LOCK_TIMEOUT);
  // With the lock gone, "dora" is still free and creation succeeds, so the failed attempt stored
  // nothing.
  EXPECT_EQ("ok", testing_support::outcome([&] { create_user(ctx, "dora", none, "secret", none); }));
}
