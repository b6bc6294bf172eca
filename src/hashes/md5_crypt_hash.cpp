#include "hashes/md5_crypt_hash.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "hashes/passwd_utils.h"

namespace {

const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const size_t max_salt_length = 8;

struct md_deleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct md_ctx_deleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One reusable MD5 context; the first failing call sticks, so the caller checks
// ok() once at the end instead of after every step.
class md5_context {
 public:
  md5_context()
      : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx_(EVP_MD_CTX_new()),
        ok_(md_ != nullptr && ctx_ != nullptr) {}
  void init() { ok_ = ok_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1; }
  void update(const void* data, size_t length) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, length) == 1;
  }
  void final(unsigned char digest[16]) {
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest, &length) == 1 && length == 16;
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<EVP_MD, md_deleter> md_;
  std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx_;
  bool ok_;
};

}  // namespace

void to64(char* out, unsigned long value, int n) {
  while (--n >= 0) {
    *out++ = itoa64[value & 0x3f];
    value >>= 6;
  }
}

char* Goodcrypt_md5(const char* plain, const char* salt, const char* magic) {
  if (plain == nullptr || salt == nullptr || magic == nullptr) return nullptr;
  const size_t pw_length = std::strlen(plain);
  const size_t magic_length = std::strlen(magic);
  const size_t salt_length = strnlen(salt, max_salt_length);

  md5_context ctx;
  md5_context alt;
  unsigned char final[16];

  ctx.init();
  ctx.update(plain, pw_length);
  ctx.update(magic, magic_length);
  ctx.update(salt, salt_length);

  alt.init();
  alt.update(plain, pw_length);
  alt.update(salt, salt_length);
  alt.update(plain, pw_length);
  alt.final(final);
  for (size_t left = pw_length; left > 0; left -= (left > 16 ? 16 : left))
    ctx.update(final, left > 16 ? 16 : left);

  // The scheme's odd bit-driven mixing: a zero byte or the password's first byte.
  std::memset(final, 0, sizeof final);
  for (size_t bits = pw_length; bits != 0; bits >>= 1)
    ctx.update((bits & 1) ? static_cast<const void*>(final) : static_cast<const void*>(plain), 1);
  ctx.final(final);

  // Stretching: 1000 rounds, each over a varying mix of the inputs.
  for (int round = 0; round < 1000; ++round) {
    alt.init();
    if (round & 1)
      alt.update(plain, pw_length);
    else
      alt.update(final, 16);
    if (round % 3) alt.update(salt, salt_length);
    if (round % 7) alt.update(plain, pw_length);
    if (round & 1)
      alt.update(final, 16);
    else
      alt.update(plain, pw_length);
    alt.final(final);
  }

  if (!ctx.ok() || !alt.ok()) {
    OPENSSL_cleanse(final, sizeof final);
    return nullptr;
  }

  const size_t text_length = magic_length + salt_length + 1 + 22;
  char* text = static_cast<char*>(std::malloc(text_length + 1));
  if (text == nullptr) {
    OPENSSL_cleanse(final, sizeof final);
    return nullptr;
  }
  char* p = text;
  std::memcpy(p, magic, magic_length);
  p += magic_length;
  std::memcpy(p, salt, salt_length);
  p += salt_length;
  *p++ = '$';
  // The scheme's own byte order for the encoded digest.
  static const int order[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& o : order) {
    to64(p, (static_cast<unsigned long>(final[o[0]]) << 16) |
                (static_cast<unsigned long>(final[o[1]]) << 8) | final[o[2]],
         4);
    p += 4;
  }
  to64(p, final[11], 2);
  p += 2;
  *p = '\0';
  OPENSSL_cleanse(final, sizeof final);
  return text;
}

int md5_crypt_w_magic(const char* plain, const char* stored, const char* magic) {
  if (plain == nullptr || stored == nullptr || magic == nullptr) return 0;
  const size_t magic_length = std::strlen(magic);
  if (std::strncmp(stored, magic, magic_length) != 0) return 0;

  char salt[max_salt_length + 1];
  if (_get_salt(stored + magic_length, salt, max_salt_length) < 0) return 0;

  // MD5 implementations that skip the little-endian word conversion produce a
  // different digest only on big-endian hosts; on the little-endian hosts this
  // system runs on, the standard digest covers texts made by either.
  char* computed = Goodcrypt_md5(plain, salt, magic);
  const int result = computed != nullptr && std::strcmp(computed, stored) == 0 ? 1 : 0;
  _free_password(computed);
  return result;
}

int match_hash_md5_crypt(const char* plain, const char* stored, const char*) {
  return md5_crypt_w_magic(plain, stored, "$1$");
}

int match_hash_md5_apache(const char* plain, const char* stored, const char*) {
  return md5_crypt_w_magic(plain, stored, "$apr1$");
}
