#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin.h"
#include "admin/admin_options.h"
#include "base/exceptions.h"
#include "base/password.h"
#include "base/session_id.h"
#include "test_support.h"
#include "utils.h"

using testing_support::temp_dir;
using testing_support::write_file;

namespace {

const char* const user_id = "0b7d7a52-1111-4e0e-8c9f-000000000001";
const char* const app_id = "6f1c2f0e-4a7b-4c39-9d53-000000000001";

// One olmarde run's objects on a temporary database holding one user.
class admin_run : public testing_support::database_request {
 public:
  explicit admin_run(const std::string& object_id, const std::string& base_url = "")
      : database_request("", "relay.test", "1180"),
        options("authenticate", base_url, "", object_id, "", false, default_config_file, ""),
        actx(options, ctx) {
    db.exec(std::string("INSERT INTO users VALUES ('") + user_id + "', 'alice', 'x', 'sha1', '" +
            app_id + "')");
  }

  admin_options options;
  admin_context actx;
};

// Splits "Key: value\n" lines into their values.
std::vector<std::string> values_of(const std::string& text) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    values.push_back(line.substr(line.find(": ") + 2));
    start = end + 1;
  }
  return values;
}

}  // namespace

// The session an operator opens for the relay is one the service verifies,
// under both of its ids, and destroying it by the domain id ends it for good.
TEST(AdminSessions, AuthenticatedSessionVerifiesAndDestroyEndsIt) {
  admin_run run(user_id, "https://app.test/");
  const std::vector<std::string> ids = values_of(authenticate_user(run.actx));
  ASSERT_EQ(ids.size(), 2u);
  const std::string domain_id = ids[0], token = ids[1];
  EXPECT_EQ(domain_id.rfind("https://app.test:443/", 0), 0u);
  EXPECT_EQ(run.ctx.app_id, app_id);

  EXPECT_EQ(verify_session(run.ctx, domain_id, false), user_id);
  EXPECT_EQ(verify_session(run.ctx, token, true), user_id);

  run.options.object_id = domain_id;
  EXPECT_EQ(destroy_session(run.actx), "");
  EXPECT_THROW(verify_session(run.ctx, domain_id, false), no_such_session);
  EXPECT_THROW(verify_session(run.ctx, token, true), no_such_session);
}

// The operator's unregister-user ends the user's sessions under every id, and
// leaves everyone else's.
TEST(AdminUsers, UnregisterUserEndsItsSessions) {
  const char* const other_id = "0b7d7a52-1111-4e0e-8c9f-000000000002";
  admin_run run(user_id, "https://app.test/");
  run.db.exec(std::string("INSERT INTO users VALUES ('") + other_id + "', 'bob', 'x', 'sha1', '" +
              app_id + "')");
  const std::vector<std::string> alices = values_of(authenticate_user(run.actx));
  run.options.object_id = other_id;
  const std::vector<std::string> bobs = values_of(authenticate_user(run.actx));
  ASSERT_EQ(alices.size(), 2u);
  ASSERT_EQ(bobs.size(), 2u);

  run.options.object_id = user_id;
  EXPECT_EQ(unregister_user(run.actx), "");
  for (const std::string& id : alices)
    EXPECT_THROW(verify_session(run.ctx, id, false), no_such_session) << id;
  for (const std::string& id : bobs) EXPECT_EQ(verify_session(run.ctx, id, false), other_id);
  EXPECT_EQ(run.db.query("SELECT COUNT(*) FROM users_domain_sessions"), "1");
}

// A refused login leaves no session behind: a base URL that does not parse or
// is too long to store, or a password too long to check.
TEST(AdminSessions, RefusedLoginsLeaveNoSession) {
  for (const std::string& base_url :
       {std::string("no-scheme.test"), "https://app.test/" + std::string(20000, 'p'),
        "https://" + std::string(9000, 'h') + "/"}) {
    admin_run run(user_id, base_url);
    EXPECT_THROW(authenticate_user(run.actx), url_incorrect) << base_url.substr(0, 20);
    EXPECT_EQ(run.db.query("SELECT COUNT(*) FROM users_sessions"), "0");
  }
  const std::string over(max_password_length + 1, 'p');
  admin_run run(user_id, "https://app.test/");
  run.db.exec("UPDATE users SET password = '" + hash_password(over, "sha1") + "'");
  run.options.password = over;
  testing::internal::CaptureStderr();
  EXPECT_THROW(authenticate_user(run.actx), passwd_incorrect);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.db.query("SELECT COUNT(*) FROM users_sessions"), "0");
}

// The configuration reader hands the commands what they use and nothing of the
// logging keys, which olmarde ignores.
TEST(AdminSettings, ReadsOnlyTheConfigurationFile) {
  temp_dir dir;
  const std::string conf = dir.file("velk.conf");
  write_file(conf, "DATABASE_FILE=/srv/velk.db\nCA_CERT_FILE=/srv/ca.pem\nUSER_TIMEOUT=42\n"
                   "PORT=8443\nLOG_FILE=/srv/velk.log\nDEBUG=1\nLOG_TO_STDERR=1\n");
  char program[] = "olmarde";
  char option[] = "--DATABASE_FILE=/elsewhere.db";
  char* argv[] = {program, option, nullptr};
  settings_result result = admin_velk_parser(2, argv).read_settings(conf);
  std::shared_ptr<settings>* read = boost::get<std::shared_ptr<settings>>(&result);
  ASSERT_NE(read, nullptr);
  const settings& s = **read;
  EXPECT_EQ(s.database_file, "/srv/velk.db");
  EXPECT_EQ(s.ca_cert_file, "/srv/ca.pem");
  EXPECT_EQ(s.user_timeout, 42);
  EXPECT_EQ(s.port, "8443");
  EXPECT_EQ(s.domain_name, get_host_name());
  EXPECT_FALSE(s.debug);
  ASSERT_TRUE(s.log_file);
  EXPECT_EQ(*s.log_file, "");
}
