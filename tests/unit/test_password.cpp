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
  EXPECT_FALSE(stored.match("secret pass"));
  EXPECT_FALSE(stored.match("SECRET PASS"));
  EXPECT_NE(capture.text().find("[dbg] hash_password successed"), std::string::npos);
}

TEST(Password, ImportedHashesMatchAndFailuresAreFalse) {
  // md5 of "password" made with Python's hashlib.
  EXPECT_TRUE(hashed_password_t("5f4dcc3b5aa765d61d8327deb882cf99", "md5").match("password"));
  EXPECT_TRUE(hashed_password_t("$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", "md5_crypt").match("password"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hashed_password_t("5f4dcc3b5aa765d61d8327deb882cf99", "MD5").match("password"));
  EXPECT_FALSE(hashed_password_t("5f4dcc3b", "md5").match("password"));
  testing::internal::GetCapturedStderr();
}

TEST(Password, HashPasswordFailureThrowsWithoutRevealingThePassword) {
  testing_support::log_capture capture;
  testing::internal::CaptureStderr();
  try {
    hash_password("hunter2", "des");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hash_password '***' with 'des' was failed!");
  }
  EXPECT_THROW(hash_password("hunter2", "nope"), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(capture.text().find("[dbg] hash_password '***' with 'des' was failed!"), std::string::npos);
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(hash_password("password", "md5"), "5f4dcc3b5aa765d61d8327deb882cf99");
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
