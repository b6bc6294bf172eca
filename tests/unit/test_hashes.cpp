/*
 * Tests the password-hash library through its free functions. match_hash checks a password against
 * stored texts of each supported type and returns 1 on a match and 0 otherwise; other tests cover
 * malformed texts, exact diagnostics, the bounds on password length and blowfish cost, the type
 * table, hex output from hash and the lenient base64 decoder. Tests that expect diagnostics
 * capture standard error, so messages neither clutter the run nor go unchecked.
 */
#include <gtest/gtest.h>

#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hashes/hashes.h"

namespace {

// Vectors made once with independent tools, never with this library:
//   md5, sha1, sha1_d_104, sha1_d_1240, hmac_sha1_base64: /usr/bin/python3 (hashlib, hmac, base64)
//   md5_crypt, md5_crypt_ap: `openssl passwd -1 -salt S P`, `openssl passwd -apr1 -salt S P`
//   des: libxcrypt crypt(P, "ab") / crypt(P, "Zz")
//   blowfish: libxcrypt crypt(P, "$2x$...") and `htpasswd -nbB -C 04` ("$2y$"), prefix set to "$2a$"

const char sha1_password[] = "5bc321d213e91c51bdc9f308e3206873acf1293f";

// 1240-character text: salt a1b2c3d4 at 168, SHA-1(salt + "macpass") at 176.
std::string d_sha1_1240(const std::string& salt_hex,
                        const std::string& digest = "c7123bef7563a395be9e0ee6cf63d1f555aa0f5a") {
  // The layout is 168 'x', the 8-character salt at 168..175, the 40-character digest at 176..215,
  // then 1240 - 216 = 1024 'y', which totals 1240; a salt or digest of any other length shifts
  // every later field.
  return std::string(168, 'x') + salt_hex + digest + std::string(1240 - 216, 'y');
}

// One known-answer case: the type name exactly as match_hash takes it, the plain password, the
// stored text, and the expected result (1 for a match, 0 for none).
struct vector_case {
  const char* type;
  std::string password;
  std::string stored;
  int expected;
};

// Each type gets at least one matching case and a near miss that differs by one character.
// Upper-case copies of md5, sha1, sha1_d_104 and sha1_d_1240 texts also match, so hex is compared
// without regard to case.
std::vector<vector_case> known_vectors() {
  const std::string high = "p\xc3\xa4ss";  // UTF-8 bytes, hashed as they are
  // Holds bytes of 0x80 and above, which the blowfish cases below need.
  const std::string high_bf = "p\xe4ss\xffword";
  // For sha1_d_104, two texts with different first 64 characters ('0' and 'z') both match, so only
  // the trailing 40 hex digits count. For hmac_sha1_base64, the digest may lack padding or contain
  // whitespace, and the key part may be empty or 100 bytes long, which is longer than a SHA-1
  // block. The md5_crypt case "$1$$" shows that an empty salt is accepted.
  return {
      {"md5", "password", "5f933566e6a228758725650790720349", 1},
      {"md5", "password", "5F9706BFAF87B74CDA08AE7B830DC6D0", 1},
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e", 1},
      {"md5", high, "9cb017269b4d82e205ab28e304372ea6", 1},
      {"md5", "Password", "5f933566e6a228758725650790720349", 0},
      {"sha1", "password", sha1_password, 1},
      {"sha1", "password", "5B471832015FA1C0345C6DCA049587F81D97175B", 1},
      {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709", 1},
      {"sha1", high, "b5af3570e138c0cfedc29ed84a6adae941dfd2ea", 1},
      {"sha1", "passworD", sha1_password, 0},
      {"des", "password", "abJnggxhB/yWI", 1},
      {"des", "passwordXYZ", "abJnggxhB/yWI", 1},  // DES crypt reads 8 characters
      {"des", "secret", "ZzU3r240Q6iws", 1},
      {"des", "passwore", "abJnggxhB/yWI", 0},
      {"md5_crypt", "password", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", 1},
      {"md5_crypt", "password", "$1$$I2o9Z7NcvQAKp7wyCTlia0", 1},
      {"md5_crypt", "this password is longer than sixteen bytes", "$1$a.b/c$ZxKC/iOlLzUtufUh9LUy00", 1},
      {"md5_crypt", high, "$1$abcdefgh$QLc60jVoQ2PaFW/QsiK900", 1},
      {"md5_crypt", "passworx", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", 0},
      {"md5_crypt_ap", "password", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/", 1},
      {"md5_crypt_ap", "", "$apr1$x$tMwYqBfQwi3FYAr0aJc8M/", 1},
      {"md5_crypt_ap", "passworx", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/", 0},
      {"blowfish", "correct horse", "$2a$04$SaltSaltSaltSaltSaltSeRMe2hKr.G.v2K7WItx6FvchDTLneOYy", 1},
      {"blowfish", "bcrypt pw", "$2a$04$gg4A43pHzouiYezZKc4O/OQP681tX1qDAR4mmn0Wiq56ovToneyzq", 1},
      {"blowfish", "correct horsE", "$2a$04$SaltSaltSaltSaltSaltSeRMe2hKr.G.v2K7WItx6FvchDTLneOYy", 0},
      // Bytes >= 0x80: the sign-extending ("$2x$") result matches, the corrected
      // ("$2b$") one for the same password and salt does not.
      {"blowfish", high_bf, "$2a$05$abcdefghijABCDEFGHIJ0u0Byjaxly42HJzhu9LFZw9zAHRl1f/4u", 1},
      {"blowfish", high_bf, "$2a$05$abcdefghijABCDEFGHIJ0uhVGdCT8kzf0LO4TM6lGOryq1hrLyDPi", 0},
      {"sha1_d_104", "macpass",
       std::string(64, '0') + "CC1B515282E1C3E4F087CB93B7D904A36BB64513", 1},
      {"sha1_d_104", "macpass",
       std::string(64, 'z') + "cc1b515282e1c3e4f087cb93b7d904a36bb64513", 1},
      {"sha1_d_104", "macpasS",
       std::string(64, '0') + "CC1B515282E1C3E4F087CB93B7D904A36BB64513", 0},
      {"sha1_d_1240", "macpass", d_sha1_1240("a1b2c3d4"), 1},
      {"sha1_d_1240", "macpass", d_sha1_1240("A1B2C3D4", "C79F6ECC90533E72D64DA316D2FEFB2825AD00F2"), 1},
      {"sha1_d_1240", "macpass", d_sha1_1240("a1b2c3d5"), 0},
      {"hmac_sha1_base64", "password", "secret|key|wjcjc3s0rJTUZY4Ul47B57t++P8=", 1},
      {"hmac_sha1_base64", "password", "secret|key|wjcjc3s0rJTUZY4Ul47B57t++P8", 1},
      {"hmac_sha1_base64", "password", "secret|key|wjcj c3s0\nrJTUZY4Ul47B57t++P8=", 1},
      // Only the first 20 decoded bytes count.
      {"hmac_sha1_base64", "password", "secret|key|wjcjc3s0rJTUZY4Ul47B57t++P8AAAA", 1},
      {"hmac_sha1_base64", "password", "|rgqoFHiJ6Aw9nYFzFVrPDHdIcrE=", 1},
      {"hmac_sha1_base64", "longkey", std::string(100, 'k') + "|GAqYzHQ4RbM/6OrH1IYoGqbr/o8=", 1},
      {"hmac_sha1_base64", "password", "secret|kez|wjcjc3s0rJTUZY4Ul47B57t++P8=", 0},
  };
}

// On failure, the type, the password and the stored text are printed so the failing vector can be
// found.
TEST(Hashes, KnownVectorsFromIndependentTools) {
  for (const auto& c : known_vectors()) {
    EXPECT_EQ(match_hash(c.password.c_str(), c.stored.c_str(), c.type), c.expected)
        << c.type << " '" << c.password << "' vs '" << c.stored << "'";
  }
}

// Each case fails on form alone: a wrong length, a non-hex digit, another type's prefix, a salt
// over 8 characters, a missing field, a blowfish prefix other than "$2a$", or a cost outside the
// accepted range or not written as two digits.
TEST(Hashes, MalformedStoredTextsNeverMatch) {
  const std::string bf = "$2a$04$SaltSaltSaltSaltSaltSeRMe2hKr.G.v2K7WItx6FvchDTLneOYy";
  // Overwrites the first prefix.size() characters of bf, so the length stays 60; for example,
  // "$2a$04$!" replaces "$2a$04$S" and makes the first salt character '!'.
  auto with_prefix = [&](const std::string& prefix) { return prefix + bf.substr(prefix.size()); };
  const struct {
    const char* type;
    const char* password;
    std::string stored;
  } cases[] = {
      {"sha1", "password", std::string(sha1_password).substr(0, 39)},
      {"sha1", "password", std::string(sha1_password) + "0"},
      {"sha1", "password", ""},
      {"md5", "password", "5f1wtg6r2mk398i78m8047fut326ms7s"},
      {"des", "password", "abJnggxhB/yW"},
      {"des", "password", "!!JnggxhB/yWI"},
      {"des", "password", ""},
      {"md5_crypt", "password", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/"},
      {"md5_crypt_ap", "password", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
      {"md5_crypt", "password", "$1$saltsalt9$qjXMvbEw8oaL.CzflDtaK/"},  // 9-character salt
      {"md5_crypt", "password", "$1$saltsalt"},                          // no "$" after the salt
      {"md5_crypt", "password", "$1$"},
      {"md5_crypt", "password", "$1$saltsalt$"},
      {"md5_crypt", "password", ""},
      {"blowfish", "correct horse", with_prefix("$2y$")},
      {"blowfish", "correct horse", with_prefix("$2b$")},
      {"blowfish", "correct horse", with_prefix("$2x$")},
      {"blowfish", "correct horse", with_prefix("$2a$03$")},
      {"blowfish", "correct horse", with_prefix("$2a$35$")},
      {"blowfish", "correct horse", with_prefix("$2a$4$")},
      {"blowfish", "correct horse", with_prefix("$2a$04$!")},
      {"blowfish", "correct horse", bf.substr(0, 29)},
      {"blowfish", "correct horse", bf + "x"},
      {"blowfish", "correct horse", "$2a$"},
      {"blowfish", "correct horse", ""},
      {"sha1_d_104", "macpass", std::string(103, '0')},
      {"sha1_d_1240", "macpass", d_sha1_1240("a1b2c3d4").substr(1)},
      {"sha1_d_1240", "macpass", d_sha1_1240("a1b2c3g4")},  // non-hex salt digit
      {"sha1_d_1240", "macpass", d_sha1_1240("a1b2c3d\xff")},
      {"hmac_sha1_base64", "password", "sezcimizvntiyk5l9dIBPWV1Nz89A58z++Z5="},  // no "|"
      {"hmac_sha1_base64", "password", "secret|key|wjcjc3s0rJTUZY4Ul47B57t++P"},  // 19 bytes
      {"hmac_sha1_base64", "password", "secret|key|"},
      {"hmac_sha1_base64", "password", ""},
  };
  // Malformed texts may print diagnostics; the capture keeps them off the output, and the captured
  // text is discarded.
  testing::internal::CaptureStderr();
  for (const auto& c : cases)
    EXPECT_EQ(match_hash(c.password, c.stored.c_str(), c.type), 0) << c.type << " '" << c.stored << "'";
  testing::internal::GetCapturedStderr();
}

// Each failure prints exactly one fixed line to standard error and nothing to standard output.
// Type names are case-sensitive, so "SHA1" is an unknown type, not sha1.
TEST(Hashes, DiagnosticsGoToStandardErrorOnly) {
  const struct {
    std::string stored;
    const char* type;
    const char* message;
  } cases[] = {
      {sha1_password, "SHA1", "No match for type 'SHA1'\n"},
      {std::string(sha1_password).substr(1), "sha1", "Lenght of hash does not match with hash type\n"},
      {"no key", "hmac_sha1_base64", "match_hash_hmac_sha1_base64: can't find secret key!\n"},
      // Checked, this one would run for about a day.
      {"$2a$31$" + std::string(53, 'B'), "blowfish",
       "Hash of type 'blowfish' asks for more work than a check may take\n"},
  };
  for (const auto& c : cases) {
    // Both streams are captured for each case so that a message on the wrong stream is caught.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(match_hash("password", c.stored.c_str(), c.type), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, c.message);
  }
  // An unknown name passed to hash_size also reports the failure and gives size 0.
  testing::internal::CaptureStderr();
  EXPECT_EQ(hash_size("nope"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No match for type 'nope'\n");
}

// A check never does more work than the bounds allow: a correct password one
// byte over the length bound, or a correct blowfish text one cost step over
// the cost bound, does not match.
TEST(Hashes, ChecksStayWithinTheirBounds) {
  // 40 hex digits of SHA-1 plus the terminating NUL.
  char digest[41];
  // hash accepts a password one byte over the bound (the ASSERT), so the refusal at
  // max_password_length + 1 comes from match_hash itself.
  for (size_t length : {max_password_length, max_password_length + 1}) {
    const std::string plain(length, 'p');
    ASSERT_EQ(hash(plain.c_str(), digest, sizeof digest, "sha1"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(match_hash(plain.c_str(), digest, "sha1"), length <= max_password_length ? 1 : 0) << length;
    testing::internal::GetCapturedStderr();
  }

  // The length bound measures the length it is given, a NUL inside included.
  std::string with_nul(100 * 1024, 'p');
  // With a NUL at index 1, a strlen-based count would see one byte; the 100 KiB length that is
  // passed is over the bound (0), while a length of max_password_length is within it (1).
  with_nul[1] = '\0';
  EXPECT_EQ(password_length_bounded(with_nul.data(), with_nul.size()), 0);
  EXPECT_EQ(password_length_bounded(with_nul.data(), max_password_length), 1);
  // A null password of length 0 counts as outside the bound.
  EXPECT_EQ(password_length_bounded(nullptr, 0), 0);

  char setting[64];
  // Asks libxcrypt for a real "$2x$" hash at one cost step over the bound, with a 22-character
  // salt; crypt_rn returns null if it refuses.
  std::snprintf(setting, sizeof setting, "$2x$%02d$abcdefghijABCDEFGHIJ0u", max_blowfish_cost + 1);
  crypt_data work{};
  const char* made = crypt_rn("pw", setting, &work, sizeof work);
  ASSERT_NE(made, nullptr);
  std::string over(made);
  ASSERT_EQ(over.size(), 60u) << over;
  // Turns "$2x$" into "$2a$", so the text passes the prefix check and only its cost keeps it from
  // matching.
  over[2] = 'a';
  testing::internal::CaptureStderr();
  EXPECT_EQ(match_hash("pw", over.c_str(), "blowfish"), 0);
  testing::internal::GetCapturedStderr();

  // hash_cost_bounded gives 0 only for a blowfish-prefixed text whose cost exceeds the bound,
  // whichever of the "$2a$", "$2b$", "$2x$" or "$2y$" prefixes it carries. Texts it cannot read as
  // blowfish, and any other type, give 1.
  const struct {
    const char* type;
    std::string stored;
    int bounded;
  } cases[] = {
      {"blowfish", "$2a$04$SaltSaltSaltSaltSaltSeRMe2hKr.G.v2K7WItx6FvchDTLneOYy", 1},
      {"blowfish", over, 0},
      {"blowfish", "$2b$31$", 0},
      {"blowfish", "$2y$31$", 0},
      {"blowfish", "$2x$99$", 0},
      {"blowfish", "$2a$4$", 1},  // never hashed: not a blowfish text
      {"blowfish", "", 1},
      {"md5_crypt", "$2a$31$", 1},  // a cost only means something to blowfish
      {"des", "_J9..abcd", 1},      // only two salt characters reach crypt
  };
  for (const auto& c : cases)
    EXPECT_EQ(hash_cost_bounded(c.stored.c_str(), c.type), c.bounded) << c.type << " '" << c.stored << "'";
}

// hash_names yields the names in this order, ending with a null pointer. Every name can be
// matched, but only md5 and sha1 (the first two) can be produced by hash. A size of 0 means the
// table gives no fixed length for that type.
TEST(Hashes, TypeTable) {
  const std::vector<std::string> expected = {"md5", "sha1", "des", "blowfish", "md5_crypt",
                                             "md5_crypt_ap", "sha1_d_104", "sha1_d_1240",
                                             "hmac_sha1_base64"};
  const unsigned sizes[] = {32, 40, 13, 0, 0, 0, 104, 1240, 0};
  std::vector<std::string> names;
  for (const char* const* n = hash_names(); *n != nullptr; ++n) names.emplace_back(*n);
  ASSERT_EQ(names, expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    const char* name = expected[i].c_str();
    EXPECT_EQ(hash_size(name), sizes[i]) << name;
    EXPECT_EQ(is_hash_match_supported(name), 1) << name;
    EXPECT_EQ(is_hash_supported(name), i < 2 ? 1 : 0) << name;
  }
  // Lookup by name is case-sensitive.
  EXPECT_EQ(find_hash_info_by_name("SHA1"), nullptr);
  EXPECT_EQ(is_hash_match_supported("SHA1"), 0);
  EXPECT_EQ(is_hash_supported(""), 0);
}

TEST(Hashes, HashWritesLowerCaseHexIntoBufferLargeEnough) {
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  // 40 bytes leaves no room for the NUL after 40 hex digits, so hash returns -1 and does not write
  // to the buffer; the first byte is still '#'.
  EXPECT_EQ(hash("password", buffer, 40, "sha1"), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(hash("password", buffer, 41, "sha1"), 0);
  EXPECT_STREQ(buffer, sha1_password);
  EXPECT_EQ(hash("password", buffer, 33, "md5"), 0);
  EXPECT_STREQ(buffer, "5f933566e6a228758725650790720349");

  testing::internal::CaptureStderr();
  // hash returns 1 both for an unknown name and for a type that can only be checked.
  EXPECT_EQ(hash("password", buffer, sizeof buffer, "Sha1"), 1);
  EXPECT_EQ(hash("password", buffer, sizeof buffer, "des"), 1);  // checking only
  testing::internal::GetCapturedStderr();
}

// The decoder skips every character outside the base64 alphabet, including a '=' in the middle,
// and returns the total decoded length even when that exceeds the buffer. For example, 16
// characters give 12 bytes of which only 4 are stored; 5 characters give 3 bytes, because the
// fifth cannot form a byte.
TEST(Hashes, LenientBase64) {
  unsigned char out[8];
  EXPECT_EQ(base64_decode("aGVsbG8=", out, sizeof out), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  EXPECT_EQ(base64_decode("a G\nV-s*b=G8", out, sizeof out), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  EXPECT_EQ(base64_decode("aGVsbG8gd29ybGQh", out, 4), 12u);  // counts all, stores 4
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "hell");
  EXPECT_EQ(base64_decode("aGVsb", out, sizeof out), 3u);  // a lone final character gives nothing
}

}  // namespace
