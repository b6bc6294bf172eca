/*
 * Tests the password helpers. New passwords are stored as sha1, and hashes imported under a named
 * type must match their plain text. Plain text is bounded by max_password_length over its whole
 * size, NUL bytes included. is_acceptable_password_hash refuses some blowfish costs, overlong
 * hashes and unknown types. hash_password failures throw and log with the password masked, and the
 * supported types come back in a fixed order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/password.h"
#include "test_support.h"

namespace {

TEST(Password, NewPasswordIsStoredAsSha1) {
  testing_support::log_capture capture;
  const hashed_password_t stored("Secret pass");
  // SHA-1 of "Secret pass" made with Python's hashlib.
  EXPECT_EQ(stored.hash_text, "a192642877f4cfe18ed354f049a57810de92ae6e");
  EXPECT_EQ(stored.hash_type, "sha1");
  EXPECT_TRUE(stored.match("Secret pass"));
  // Matching is case-sensitive on the plain text.
  EXPECT_FALSE(stored.match("secret pass"));
  EXPECT_FALSE(stored.match("SECRET PASS"));
  // The log line is matched verbatim, spelling included.
  EXPECT_NE(capture.text().find("[dbg] hash_password successed"), std::string::npos);
}

TEST(Password, ImportedHashesMatchAndFailuresAreFalse) {
  // md5 of "password" made with Python's hashlib.
  EXPECT_TRUE(hashed_password_t("5f933566e6a228758725650790720349", "md5").match("password"));
  EXPECT_TRUE(hashed_password_t("$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", "md5_crypt").match("password"));
  // Swallows the error output of the failing matches below; the captured text is dropped at the
  // end.
  testing::internal::CaptureStderr();
  // Type names are case-sensitive, and a truncated hash gives false rather than throwing.
  EXPECT_FALSE(hashed_password_t("5f933566e6a228758725650790720349", "MD5").match("password"));
  EXPECT_FALSE(hashed_password_t("5f4dcc3b", "md5").match("password"));
  testing::internal::GetCapturedStderr();
}

// A check takes passwords up to the bound only: one byte more never matches,
// though its hash is right there.
TEST(Password, PasswordsOverTheBoundNeverMatch) {
  // Tests exactly the bound and one byte past it. The hash comes from hash_password itself, so a
  // miss at the longer length is due to the bound alone.
  for (size_t length : {max_password_length, max_password_length + 1}) {
    const std::string plain(length, 'p');
    testing::internal::CaptureStderr();
    EXPECT_EQ(hashed_password_t(hash_password(plain, "md5"), "md5").match(plain),
              length <= max_password_length)
        << length;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(is_acceptable_plain_password(plain), length <= max_password_length) << length;
  }
}

// The bound measures the whole text, not the part before a NUL: the library
// would read this password as "p", and match it against the hash of "p".
TEST(Password, BoundMeasuresPastANul) {
  std::string plain(100 * 1024, 'p');
  // A NUL at index 1 makes a C-string reader see "p", while the string's full 102400 bytes are
  // what get measured.
  plain[1] = '\0';
  EXPECT_FALSE(is_acceptable_plain_password(plain));
  EXPECT_FALSE(hashed_password_t(hash_password("p", "md5"), "md5").match(plain));
}

TEST(Password, AcceptableImportedHashes) {
  // Only the cost field varies between the blowfish cases: 12 is accepted, 13 and 31 are refused.
  // Further down, a hash one byte over max_password_hash_length is refused.
  const std::string salt_and_hash(53, 'B');
  const struct {
    std::string text;
    const char* type;
    bool acceptable;
  } cases[] = {
      {"$2a$12$" + salt_and_hash, "blowfish", true},
      {"$2a$13$" + salt_and_hash, "blowfish", false},
      {"$2b$31$" + salt_and_hash, "blowfish", false},
      {std::string(1240, '0'), "sha1_d_1240", true},  // the longest type
      {std::string(max_password_hash_length, 'k') + "|", "hmac_sha1_base64", false},
      {"5f933566e6a228758725650790720349", "MD5", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_acceptable_password_hash(c.text, c.type), c.acceptable) << c.type << " " << c.text.substr(0, 10);
}

TEST(Password, HashPasswordFailureThrowsWithoutRevealingThePassword) {
  testing_support::log_capture capture;
  testing::internal::CaptureStderr();
  try {
    // Both "des" and "nope" fail on "hunter2". The message and the log show '***' where the
    // password would be.
    hash_password("hunter2", "des");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hash_password '***' with 'des' was failed!");
  }
  EXPECT_THROW(hash_password("hunter2", "nope"), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(capture.text().find("[dbg] hash_password '***' with 'des' was failed!"), std::string::npos);
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos);
  // A working type still hashes after the failures.
  EXPECT_EQ(hash_password("password", "md5"), "5f933566e6a228758725650790720349");
}

TEST(Password, SupportedTypes) {
  const std::vector<std::string> expected = {"md5", "sha1", "des", "blowfish", "md5_crypt",
                                             "md5_crypt_ap", "sha1_d_104", "sha1_d_1240",
                                             "hmac_sha1_base64"};
  EXPECT_EQ(list_hashtypes(), expected);
  for (const auto& type : expected) EXPECT_TRUE(is_supported_password_hash_type(type)) << type;
  EXPECT_FALSE(is_supported_password_hash_type("SHA1"));
  EXPECT_FALSE(is_supported_password_hash_type(""));
}

}  // namespace
