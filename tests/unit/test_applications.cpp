#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/app_auth.h"
#include "base/applications.h"
#include "base/exceptions.h"
#include "cert_utils.h"
#include "sqlite3x/sqlite3x.hpp"
#include "test_support.h"

using boost::none;
using boost::optional;
using testing_support::certificate_with_serial;
using testing_support::log_capture;
using testing_support::other_ca_pem;
using testing_support::run_command;
using testing_support::temp_dir;
using testing_support::test_ca_file;
using testing_support::test_ca_pem;
using testing_support::write_file;

namespace {

class applications : public ::testing::Test, protected testing_support::database_request {
 protected:
  applications() : database_request(test_ca_pem(), "relay.test", "1180") {}

  std::string reg(const optional<std::string>& url = none) {
    return register_application(ctx, "app", "App", "1.0", "caps", none, none, url).app_id;
  }
  std::string column(const std::string& id, const std::string& expr) {
    return db.query("SELECT " + expr + " FROM applications WHERE id = '" + id + "'");
  }
  std::string row(const std::string& id) {
    return column(id,
                  "quote(name) || quote(display_name) || quote(version) || quote(capabilities) || "
                  "quote(cert) || quote(cert_old) || quote(restore_password_url) || "
                  "quote(change_password_url) || quote(url)");
  }
  // Renews the certificate of the application the context acts as.
  std::string renew() {
    auto r = update_application(ctx, ctx.app_id, nullptr, nullptr, nullptr, nullptr, none, none,
                                none, std::string());
    EXPECT_TRUE(r.certificate);
    return r.certificate.value_or("");
  }
  // "begin;" fails inside an open transaction.
  void expect_no_open_transaction() {
    EXPECT_NO_THROW(sqlite3x::sqlite3_command(connection, "begin;").executenonquery());
    sqlite3x::sqlite3_command(connection, "rollback;").executenonquery();
  }
  std::string authenticate(const std::string& cert) {
    return application_authenticate(ctx, cert, test_ca_pem());
  }
};

// The independent tool's view of a PEM file: its SHA-1 fingerprint text.
std::string openssl_fingerprint(const std::string& path) {
  std::string out = run_command("openssl x509 -noout -fingerprint -sha1 -in '" + path + "'");
  auto eq = out.find('=');
  return eq == std::string::npos ? "" : out.substr(eq + 1, out.find('\n') - eq - 1);
}

TEST_F(applications, RegistrationIssuesACertificateTheAuthorityVouchesFor) {
  log_capture logs;
  auto r = register_application(ctx, "app", "App", "1.0", "caps", none,
                                std::string("https://a.test/pw?u=$uid"), none);
  ASSERT_EQ(36u, r.app_id.size());
  ASSERT_EQ(0u, r.certificate.find("-----BEGIN PRIVATE KEY-----"));

  temp_dir dir;
  write_file(dir.file("app.pem"), r.certificate);
  int status = -1;
  run_command("openssl verify -CAfile '" + test_ca_file() + "' '" + dir.file("app.pem") +
                  "' >/dev/null 2>&1",
              &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(openssl_fingerprint(dir.file("app.pem")), column(r.app_id, "cert"));
  EXPECT_EQ(r.app_id, get_app_id_from_cert(r.certificate));
  EXPECT_EQ("'app''App''1.0''caps'", row(r.app_id).substr(0, 21));
  EXPECT_EQ("'' NULL 'https://a.test/pw?u=$uid' NULL",
            column(r.app_id, "quote(cert_old) || ' ' || quote(restore_password_url) || ' ' || "
                             "quote(change_password_url) || ' ' || quote(url)"));

  // Anonymous callers may list and read.
  EXPECT_EQ(std::vector<std::string>{r.app_id}, list_applications(ctx));
  auto info = get_application(ctx, r.app_id);
  EXPECT_EQ("App", info.display_name);
  EXPECT_FALSE(info.restore_password_url);
  EXPECT_EQ(optional<std::string>("https://a.test/pw?u=$uid"), info.change_password_url);
  EXPECT_FALSE(info.url);
  EXPECT_THROW(get_application(ctx, "no-such-id"), no_such_application);

  // The debug line shows the certificate but never the private key.
  const std::string& text = logs.text();
  auto line = text.find("Registered successfully: app ID '" + r.app_id + "'");
  ASSERT_NE(std::string::npos, line);
  std::string registered = text.substr(line, text.find("\n[", line) - line);
  EXPECT_NE(std::string::npos, registered.find("BEGIN CERTIFICATE"));
  EXPECT_EQ(std::string::npos, registered.find("PRIVATE KEY"));
  EXPECT_EQ(std::string::npos, text.find("PRIVATE KEY"));
}

TEST_F(applications, CertificateRotation) {
  auto r = register_application(ctx, "app", "App", "1.0", "caps", none, none, none);
  const std::string first = r.certificate;
  EXPECT_EQ(r.app_id, authenticate(first));
  EXPECT_EQ("''", column(r.app_id, "quote(cert_old)"));

  ctx.app_id = r.app_id;
  const std::string second = renew();
  EXPECT_EQ(get_cert_fp(second), column(r.app_id, "cert"));
  EXPECT_EQ(get_cert_fp(first), column(r.app_id, "cert_old"));
  // A second renewal before the new certificate is used keeps the first one accepted.
  const std::string third = renew();
  EXPECT_EQ(get_cert_fp(third), column(r.app_id, "cert"));
  EXPECT_EQ(get_cert_fp(first), column(r.app_id, "cert_old"));

  EXPECT_EQ(r.app_id, authenticate(first));
  EXPECT_EQ(get_cert_fp(first), column(r.app_id, "cert_old"));
  EXPECT_THROW(authenticate(second), failed_authentication);

  EXPECT_EQ(r.app_id, authenticate(third));
  EXPECT_EQ("NULL", column(r.app_id, "quote(cert_old)"));
  EXPECT_THROW(authenticate(first), failed_authentication);
  EXPECT_EQ(r.app_id, authenticate(third));
}

TEST_F(applications, AuthenticationRefusals) {
  const std::string id = reg();
  std::string foreign_cert, foreign_key;
  ASSERT_EQ(0, gen_certificate(id, foreign_cert, foreign_key, &other_ca_pem()));

  ctx.app_id = reg();
  const std::string gone = renew();
  unregister_application(ctx, ctx.app_id);

  // Another authority's certificate naming a registered id.
  EXPECT_THROW(authenticate(foreign_cert), failed_authentication);
  EXPECT_THROW(authenticate("not a certificate"), failed_authentication);
  // The empty client certificate is refused before the authority text is looked at.
  EXPECT_THROW(application_authenticate(ctx, "", ""), failed_authentication);
  try {
    application_authenticate(ctx, gone, "");
    ADD_FAILURE() << "accepted without an authority";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("CA certificate undefined", e.what());
  }
  // Correctly signed, but the application is gone.
  EXPECT_THROW(authenticate(gone), no_such_application);

  // Signed by the authority with a long serial, as other tools issue them: judged
  // like any other certificate, not failed as unreadable.
  const std::string long_serial = "5A0F3C9E1B2D4F6071829304A5B6C7D8E9F00112";
  EXPECT_THROW(authenticate(certificate_with_serial(id, long_serial)), failed_authentication);
  EXPECT_THROW(authenticate(certificate_with_serial(ctx.app_id, long_serial)), no_such_application);
}

TEST_F(applications, RegistrationWithoutAuthorityLeavesRowWithoutCertificate) {
  ctx.ca_certificate.clear();
  try {
    reg();
    ADD_FAILURE() << "registered without an authority";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("generate certificate failed!", e.what());
  }
  EXPECT_EQ("1", db.query("SELECT COUNT(*) FROM applications"));
  EXPECT_EQ("1", db.query("SELECT cert IS NULL AND cert_old IS NULL FROM applications"));
}

TEST_F(applications, UpdateChecksCallerExistenceAndCertificateArgument) {
  const std::string other = reg();
  const std::string id = reg(std::string("https://a.test/"));
  const std::string before = row(id);
  const std::string name = "new";

  struct refusal {
    const char* caller;
    const char* target;
    optional<std::string> certificate;
    const char* expected;
  };
  const refusal cases[] = {
      {"", "self", none, "permission_denied"},
      {"other", "self", none, "permission_denied"},
      {"", "unknown", none, "no_such_application"},
      {"other", "unknown", none, "no_such_application"},
      {"self", "self", std::string("-----BEGIN CERTIFICATE-----"), "invalid_parameter"},
  };
  auto resolve = [&](const std::string& who) {
    return who == "self" ? id : who == "other" ? other : who == "unknown" ? "0000" : "";
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.target);
    ctx.app_id = resolve(c.caller);
    std::string got = "nothing";
    try {
      update_application(ctx, resolve(c.target), &name, &name, &name, &name, name, name, name,
                         c.certificate);
    } catch (const permission_denied&) {
      got = "permission_denied";
    } catch (const no_such_application&) {
      got = "no_such_application";
    } catch (const invalid_parameter&) {
      got = "invalid_parameter";
    }
    EXPECT_EQ(c.expected, got);
    EXPECT_EQ(before, row(id));
  }

  // The application itself: only the given fields change, no certificate unless asked.
  ctx.app_id = id;
  const std::string display = "Shown";
  auto r = update_application(ctx, id, nullptr, &display, nullptr, nullptr, none, none,
                              std::string(""), none);
  EXPECT_FALSE(r.certificate);
  std::string expected = before;
  expected.replace(expected.find("'App'"), 5, "'Shown'");
  expected.replace(expected.find("'https://a.test/'"), 17, "''");
  EXPECT_EQ(expected, row(id));
}

// Every descriptive field has a bound (an anonymous caller must not add a
// megabyte per request); names, display names and versions take no control
// character, C1 (U+009B is CSI) as well as C0, and nothing but UTF-8.
TEST_F(applications, StoredFieldsAreBoundedAndNamesAreOneLine) {
  const std::vector<std::string> plain = {"app", "App", "1.0", "caps", "https://a.test/r",
                                          "https://a.test/c", "https://a.test/"};
  auto with = [&](size_t field, const std::string& value) {
    std::vector<std::string> fields = plain;
    fields[field] = value;
    return fields;
  };
  auto register_fields = [&](const std::vector<std::string>& f) {
    return testing_support::outcome(
        [&] { register_application(ctx, f[0], f[1], f[2], f[3], f[4], f[5], f[6]); });
  };
  const size_t bounds[] = {256, 1024, 256, 4096, 8192, 8192, 8192};
  for (size_t field = 0; field < 7; ++field) {
    EXPECT_EQ("ok", register_fields(with(field, std::string(bounds[field], 'x')))) << field;
    EXPECT_EQ("invalid_parameter", register_fields(with(field, std::string(bounds[field] + 1, 'x')))) << field;
  }
  EXPECT_EQ("invalid_parameter", register_fields(with(1, std::string(1000000, 'd'))));
  const char* const refused[] = {
      "a\tb", "a\nb", "\x1f", "a\x7f",
      "\xc2\x80", "a\xc2\x9b" "2J", "\xc2\x9d" "0;title\xc2\x9c", "a\xc2\x9f",  // C1
      "a\x9b", "a\xc2", "\xc0\x9b", "\xe0\x82\x9b", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",  // not UTF-8
  };
  for (const char* bad : refused) {
    for (size_t field : {0, 1, 2}) EXPECT_EQ("invalid_parameter", register_fields(with(field, bad))) << field << " " << bad;
  }
  // Bytes of other scripts are no control bytes, U+00A0 and U+00C0 (C2 A0, C3
  // 80) next to C1 included, nor is a bidirectional override (printing escapes
  // it); capabilities and URLs may hold any.
  EXPECT_EQ("ok", register_fields(with(1, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 App")));
  EXPECT_EQ("ok", register_fields(with(0, "\xc2\xa0\xc3\x80\xf0\x9f\x98\x80")));
  EXPECT_EQ("ok", register_fields(with(2, "\xe2\x80\xae" "1.0")));
  EXPECT_EQ("ok", register_fields(with(3, "one\ntwo")));
  EXPECT_EQ("11", db.query("SELECT count(*) FROM applications"));

  // An update checks its fields before anything, the new certificate included.
  const std::string id = reg();
  ctx.app_id = id;
  const std::string before = row(id);
  const std::string too_long(257, 'v'), fine = "2.0";
  EXPECT_EQ("invalid_parameter", testing_support::outcome([&] {
              update_application(ctx, id, nullptr, nullptr, &fine, nullptr, none, none,
                                 std::string(8193, 'u'), std::string());
            }));
  EXPECT_EQ("invalid_parameter", testing_support::outcome([&] {
              update_application(ctx, id, nullptr, nullptr, &too_long, nullptr, none, none, none, none);
            }));
  EXPECT_EQ(before, row(id));
}

TEST_F(applications, FailedUpdateLeavesNoOpenTransactionAndNoChange) {
  const std::string id = reg();
  ctx.app_id = id;
  const std::string before = row(id);
  const std::string name = "renamed";
  db.exec(
      "CREATE TRIGGER refuse_url BEFORE UPDATE OF url ON applications "
      "BEGIN SELECT RAISE(ABORT, 'url refused'); END;");

  // The name is written inside the transaction, then the url update fails.
  EXPECT_THROW(update_application(ctx, id, &name, nullptr, nullptr, nullptr, none, none,
                                  std::string("https://a.test/"), none),
               sqlite3x::error);
  // Same connection: no transaction is left open, and the name is back.
  expect_no_open_transaction();
  EXPECT_EQ("app", get_application(ctx, id).name);
  EXPECT_EQ(before, row(id));

  // A renewal that cannot be issued fails before any field is written.
  ctx.ca_certificate = "garbage";
  EXPECT_THROW(update_application(ctx, id, &name, nullptr, nullptr, nullptr, none, none, none,
                                  std::string()),
               std::runtime_error);
  expect_no_open_transaction();
  EXPECT_EQ(before, row(id));
}

TEST_F(applications, UnregisterChecksCallerAndExistence) {
  const std::string other = reg();
  const std::string id = reg();
  db.exec("INSERT INTO users VALUES ('u1', 'alice', 'x', 'sha1', '" + id + "')");

  EXPECT_THROW(unregister_application(ctx, id), permission_denied);
  ctx.app_id = other;
  EXPECT_THROW(unregister_application(ctx, id), permission_denied);
  EXPECT_EQ("1", column(id, "COUNT(*)"));

  ctx.app_id = id;
  unregister_application(ctx, id);
  EXPECT_EQ("0", column(id, "COUNT(*)"));
  EXPECT_EQ("1", db.query("SELECT COUNT(*) FROM users WHERE owner_id = '" + id + "'"));
  EXPECT_THROW(unregister_application(ctx, id), no_such_application);
  EXPECT_EQ(std::vector<std::string>{other}, list_applications(ctx));
}

}  // namespace
