/*
 * Builds, signs and reads the RSA keys and X.509 certificates of the service's authority on top of
 * OpenSSL. keygen parses a subject text into a name with parse_subject, makes the key and a
 * signing request, and optionally a self-signed certificate through make_certificate;
 * certification_authority reuses make_certificate with the authority's subject and key in place of
 * the request's own. PEM output goes through a memory stream drained by get_written_BIO_data, and
 * PEM input comes through set_read_BIO_from_buf. Most functions open an error_scope, so OpenSSL's
 * error queue is restored when they return. The underscore-suffixed functions copy results into
 * caller buffers with copy_out, and the string-taking layer wraps them in buffers sized by the
 * header constants.
 */
#include "cert_utils.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "hex.h"

namespace {

// Keeps OpenSSL's per-thread error queue as the caller left it: our failures
// are reported by result, and stale errors would mislead later TLS calls.
class error_scope {
 public:
  // The mark is set on entry and the queue is popped back to it on every return path, early
  // failures included; nested scopes each pop only to their own mark.
  error_scope() noexcept { ERR_set_mark(); }
  ~error_scope() { ERR_pop_to_mark(); }
  error_scope(const error_scope&) = delete;
  error_scope& operator=(const error_scope&) = delete;
};

// Deleter for the X509_NAME that keygen builds; openssl_free in the header has no overload for
// this type.
struct name_free {
  void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};
using x509_name_ptr = std::unique_ptr<X509_NAME, name_free>;

const int RSA_KEY_BITS = 2048;

// Never prompts: a key that needs a pass phrase simply is not read.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// Copies `length` bytes and a terminator into `buffer` if they fit.
int copy_out(const char* text, std::size_t length, char* buffer, std::size_t size) noexcept {
  // The terminator must fit as well: a length of 10 needs a size of at least 11.
  if (!text || !buffer || length >= size) return -1;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return 0;
}

// Appends the entries of a subject text ("CN=x|O=y", separators "|\r\n") to `name`.
bool parse_subject(const char* subject, X509_NAME* name) noexcept {
  // Runs of separators are skipped, so empty entries are ignored. Each entry splits at its first
  // '=', so a value may itself contain '='.
  static const char separators[] = "|\r\n";
  const char* p = subject;
  while (*p) {
    std::size_t skip = std::strspn(p, separators);
    p += skip;
    if (!*p) break;
    // For "CN=app|O=org", the first entry has length 6 with '=' at offset 2, giving the field "CN"
    // and the 3-byte value "app"; p then stops on '|', which the next pass skips.
    std::size_t length = std::strcspn(p, separators);
    const char* equals = static_cast<const char*>(std::memchr(p, '=', length));
    if (!equals) return false;
    // The field name is copied out because OBJ_txt2nid needs a NUL-terminated text.
    openssl_text field(OPENSSL_strndup(p, equals - p));
    if (!field) return false;
    int nid = OBJ_txt2nid(field.get());
    if (nid == NID_undef) return false;
    const unsigned char* value = reinterpret_cast<const unsigned char*>(equals + 1);
    int value_length = static_cast<int>(p + length - (equals + 1));
    // ASN1_PRINTABLE_type picks the narrowest string type that fits the bytes, and req_fix_data
    // then overrides it per field.
    int type = ASN1_PRINTABLE_type(value, value_length);
    if (!req_fix_data(nid, &type)) return false;
    // Location -1 appends the entry, and set 0 starts a new RDN for each entry.
    if (!X509_NAME_add_entry_by_NID(name, nid, type, value, value_length, -1, 0)) return false;
    p += length;
  }
  return true;
}

// A random serial in 1 .. 2^63-1: positive, and readable as a signed 64-bit number.
bool set_random_serial(X509* cert) noexcept {
  std::uint64_t bits = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) return false;
    // Clearing the top bit keeps the number positive. A draw of 0x8000000000000000 masks to 0,
    // which the loop then redraws.
    bits &= 0x7FFFFFFFFFFFFFFFULL;
  } while (bits == 0);
  return ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), static_cast<std::int64_t>(bits)) == 1;
}

// A certificate of the issued profile, signed with `signing_key`.
x509_ptr make_certificate(const X509_NAME* issuer, const X509_NAME* subject, EVP_PKEY* public_key,
                          EVP_PKEY* signing_key) noexcept {
  x509_ptr cert(X509_new());
  // Every field is filled before the extensions and the signature, because the signature covers
  // them all; any change made after X509_sign would invalidate it.
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !set_random_serial(cert.get()) ||
      !X509_set_issuer_name(cert.get(), issuer) || !X509_set_subject_name(cert.get(), subject) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), CERT_VALIDITY_SECONDS) ||
      !X509_set_pubkey(cert.get(), public_key))
    return nullptr;
  if (add_some_X509v3_extensions(cert.get(), "CA:FALSE", "digitalSignature,keyEncipherment",
                                 "clientAuth") != 0)
    return nullptr;
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// The serial as a result that never reads as failure: the number when it lies
// in 0 .. LONG_MAX, else 0. Most tools issue 159-bit serials, and a negative
// one must not pass for -1; such certificates are read like any other.
long readable_serial(X509* cert) noexcept {
  // ASN1_INTEGER_get_int64 fails for serials beyond 64 bits. Where long is 32 bits, a serial above
  // LONG_MAX also reads as 0.
  std::int64_t serial = 0;
  if (ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(cert)) != 1 || serial < 0 ||
      serial > LONG_MAX)
    return 0;
  return static_cast<long>(serial);
}

}  // namespace

// Example: a commonName typed IA5String becomes T61String, and an unstructuredName typed
// PrintableString becomes IA5String. A null type is refused.
int req_fix_data(int nid, int* type) noexcept {
  if (!type) return 0;
  if (nid == NID_pkcs9_emailAddress) *type = V_ASN1_IA5STRING;
  if ((nid == NID_commonName || nid == NID_pkcs9_challengePassword) && *type == V_ASN1_IA5STRING)
    *type = V_ASN1_T61STRING;
  if (nid == NID_pkcs9_unstructuredName) {
    if (*type == V_ASN1_T61STRING) return 0;
    *type = V_ASN1_IA5STRING;
  }
  return 1;
}

int add_some_X509v3_extensions(X509* cert, const char* basic_constraints, const char* key_usage,
                               const char* extended_key_usage) noexcept {
  if (!cert) return -1;
  error_scope errors;
  X509V3_CTX ctx;
  // No configuration database is attached, so extension values cannot refer to configuration
  // sections; the certificate stands in as both issuer and subject of the context.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const struct {
    int nid;
    const char* value;
  } extensions[] = {{NID_basic_constraints, basic_constraints},
                    {NID_key_usage, key_usage},
                    {NID_ext_key_usage, extended_key_usage}};
  for (const auto& e : extensions) {
    if (!e.value) continue;
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, e.nid, e.value);
    if (!ext) return -1;
    // The extension is freed whether or not adding it worked, because X509_add_ext keeps its own
    // copy.
    int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) return -1;
  }
  return 0;
}

int keygen(const char* subject, evp_pkey_ptr* key_out, x509_ptr* self_signed_out,
           x509_req_ptr* request_out) noexcept {
  // The outputs are cleared before any check, so on failure every given one is null even if it
  // held an object before.
  if (key_out) key_out->reset();
  if (self_signed_out) self_signed_out->reset();
  if (request_out) request_out->reset();
  if (!subject) return -1;
  error_scope errors;

  evp_pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(RSA_KEY_BITS)));
  if (!key) return -1;

  x509_req_ptr request(X509_REQ_new());
  x509_name_ptr name(X509_NAME_new());
  // One name object serves as the request's subject and, below, as both issuer and subject of the
  // self-signed certificate.
  if (!request || !name || !X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) ||
      !parse_subject(subject, name.get()) ||
      !X509_REQ_set_subject_name(request.get(), name.get()) ||
      !X509_REQ_set_pubkey(request.get(), key.get()))
    return -1;

  x509_ptr self_signed;
  if (self_signed_out) {
    self_signed = make_certificate(name.get(), name.get(), key.get(), key.get());
    if (!self_signed) return -1;
  }
  // The request is signed only when it is handed out; otherwise it is discarded unsigned.
  if (request_out && X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) return -1;

  // The outputs are moved only after every step has worked, so no partial set ever escapes.
  if (key_out) *key_out = std::move(key);
  if (self_signed_out) *self_signed_out = std::move(self_signed);
  if (request_out) *request_out = std::move(request);
  return 0;
}

x509_ptr certification_authority(X509* ca_cert, EVP_PKEY* ca_key, X509_REQ* request) noexcept {
  if (!ca_cert || !ca_key || !request) return nullptr;
  error_scope errors;
  const X509_NAME* subject = X509_REQ_get_subject_name(request);
  // The request keeps ownership of this key; make_certificate only reads it into the new
  // certificate.
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request);
  if (!subject || !public_key) return nullptr;
  return make_certificate(X509_get_subject_name(ca_cert), subject, public_key, ca_key);
}

bio_ptr set_read_BIO_from_buf(const char* text, int length) noexcept {
  if (!text) return nullptr;
  // A length of -1 means the text runs to its terminator. A length of 0 leaves the stream empty,
  // because the write is skipped.
  std::size_t size = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  error_scope errors;
  bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio) return nullptr;
  std::size_t written = 0;
  // A short write counts as failure, so the stream never holds part of the text.
  if (size > 0 && (BIO_write_ex(bio.get(), text, size, &written) != 1 || written != size))
    return nullptr;
  return bio;
}

int get_written_BIO_data(BIO* stream, openssl_text* out) noexcept {
  if (!stream || !out) return -1;
  error_scope errors;
  (void)BIO_flush(stream);
  char* data = nullptr;
  long length = BIO_get_mem_data(stream, &data);
  // The cap keeps the +1 allocation and the int result in range. For example, 5 written bytes
  // become a 6-byte copy and a result of 5.
  if (length < 0 || length > INT32_MAX - 1) return -1;
  openssl_text copy(static_cast<char*>(OPENSSL_malloc(static_cast<std::size_t>(length) + 1)));
  if (!copy) return -1;
  if (length > 0) std::memcpy(copy.get(), data, static_cast<std::size_t>(length));
  copy.get()[length] = '\0';
  *out = std::move(copy);
  return static_cast<int>(length);
}

int write_certificate(X509* cert, openssl_text* out) noexcept {
  if (!cert || !out) return -1;
  error_scope errors;
  bio_ptr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return -1;
  return get_written_BIO_data(bio.get(), out);
}

int write_private_key(EVP_PKEY* key, openssl_text* out) noexcept {
  if (!key || !out) return -1;
  error_scope errors;
  bio_ptr bio(BIO_new(BIO_s_mem()));
  // A null cipher and pass phrase write the key unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return -1;
  return get_written_BIO_data(bio.get(), out);
}

x509_ptr extract_certificate(const char* pem) noexcept {
  error_scope errors;
  bio_ptr bio = set_read_BIO_from_buf(pem, -1);
  if (!bio) return nullptr;
  // The first certificate in the text is read; other PEM blocks around it are skipped, which lets
  // one text carry both certificate and key.
  return x509_ptr(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
}

evp_pkey_ptr open_private_key(const char* pem) noexcept {
  error_scope errors;
  bio_ptr bio = set_read_BIO_from_buf(pem, -1);
  if (!bio) return nullptr;
  return evp_pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

long get_cert_names(X509* cert, openssl_text* subject_out, openssl_text* issuer_out) noexcept {
  if (!cert) return -1;
  error_scope errors;
  openssl_text subject, issuer;
  if (subject_out) {
    // With a null buffer, X509_NAME_oneline allocates its result, which openssl_text then frees.
    subject.reset(X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0));
    if (!subject) return -1;
  }
  if (issuer_out) {
    issuer.reset(X509_NAME_oneline(X509_get_issuer_name(cert), nullptr, 0));
    if (!issuer) return -1;
  }
  // readable_serial never yields -1, so -1 from this function always means a name could not be
  // read.
  const long serial = readable_serial(cert);
  if (subject_out) *subject_out = std::move(subject);
  if (issuer_out) *issuer_out = std::move(issuer);
  return serial;
}

openssl_text dotted_hex(const unsigned char* bytes, std::size_t count) noexcept {
  // The check keeps count * 3 from overflowing. Each byte takes two digits and a ':', and the
  // final ':' becomes the terminator: {0x0A, 0xFF} fills 6 bytes as "0A:FF".
  if (!bytes || count == 0 || count > SIZE_MAX / 3) return nullptr;
  openssl_text text(static_cast<char*>(OPENSSL_malloc(count * 3)));
  if (!text) return nullptr;
  char* p = text.get();
  for (std::size_t i = 0; i < count; ++i) {
    *p++ = upperhexdigit(bytes[i] >> 4);
    *p++ = upperhexdigit(bytes[i] & 0x0F);
    *p++ = ':';
  }
  p[-1] = '\0';  // the last ':' ends the text
  return text;
}

int get_cert_fp(X509* cert, openssl_text* out) noexcept {
  if (!cert || !out) return -1;
  error_scope errors;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 yields 20 bytes, so the text fits easily in get_certificate_fp's CERT_FP_BUFFER_SIZE
  // buffer.
  if (!X509_digest(cert, EVP_sha1(), digest, &length)) return -1;
  openssl_text text = dotted_hex(digest, length);
  if (!text) return -1;
  *out = std::move(text);
  return 0;
}

int gen_certificate_(const char* name, char* cert_buffer, std::size_t cert_size, char* key_buffer,
                     std::size_t key_size, const char* ca_pem) noexcept {
  if (!name || !cert_buffer || !key_buffer) return -1;
  static const char prefix[] = "CN=";
  std::size_t name_length = std::strlen(name);
  // With the 3-byte prefix, 256 - 3 = 253: a 252-character name fills 255 bytes plus the
  // terminator, and a 253-character one is refused.
  if (name_length >= CERT_SUBJECT_SIZE - (sizeof prefix - 1)) return -1;
  char subject[CERT_SUBJECT_SIZE];
  std::memcpy(subject, prefix, sizeof prefix - 1);
  // name_length + 1 also copies the name's terminator.
  std::memcpy(subject + sizeof prefix - 1, name, name_length + 1);

  error_scope errors;
  evp_pkey_ptr key;
  x509_ptr cert;
  x509_req_ptr request;
  // With an authority, no self-signed certificate is asked for, and the signed request goes to
  // certification_authority; without one, cert receives the self-signed certificate directly.
  if (keygen(subject, &key, ca_pem ? nullptr : &cert, &request) != 0) return -1;
  if (ca_pem) {
    x509_ptr ca_cert = extract_certificate(ca_pem);
    // The same text is read twice, once for each kind of PEM block.
    evp_pkey_ptr ca_key = open_private_key(ca_pem);
    if (!ca_cert || !ca_key) return -1;
    cert = certification_authority(ca_cert.get(), ca_key.get(), request.get());
    if (!cert) return -1;
  }

  openssl_text cert_pem, key_pem;
  int cert_length = write_certificate(cert.get(), &cert_pem);
  int key_length = write_private_key(key.get(), &key_pem);
  // Both sizes are checked before either buffer is written, so a failure leaves both untouched.
  if (cert_length < 0 || key_length < 0) return -1;
  if (static_cast<std::size_t>(cert_length) >= cert_size ||
      static_cast<std::size_t>(key_length) >= key_size)
    return -1;
  copy_out(cert_pem.get(), cert_length, cert_buffer, cert_size);
  copy_out(key_pem.get(), key_length, key_buffer, key_size);
  return 0;
}

int verify_cerificate_(const char* ca_pem, const char* cert_pem) noexcept {
  error_scope errors;
  x509_ptr ca_cert = extract_certificate(ca_pem);
  x509_ptr cert = extract_certificate(cert_pem);
  if (!ca_cert || !cert) return -1;
  EVP_PKEY* ca_public_key = X509_get0_pubkey(ca_cert.get());
  if (!ca_public_key) return -1;
  int result = X509_verify(cert.get(), ca_public_key);
  // X509_verify reports 1 for a good signature, 0 for a bad one and a negative value on error.
  return result > 0 ? 1 : result == 0 ? 0 : -1;
}

int get_certificate_fp_(const char* pem, char* buffer, std::size_t size) noexcept {
  if (!buffer) return -1;
  x509_ptr cert = extract_certificate(pem);
  openssl_text fp;
  if (!cert || get_cert_fp(cert.get(), &fp) != 0) return -1;
  // copy_out checks the fit against size itself and writes nothing when the fingerprint does not
  // fit.
  return copy_out(fp.get(), std::strlen(fp.get()), buffer, size);
}

long get_certificate_names_(const char* pem, char* subject_buffer, std::size_t subject_size,
                            char* issuer_buffer, std::size_t issuer_size) noexcept {
  x509_ptr cert = extract_certificate(pem);
  if (!cert) return -1;
  openssl_text subject, issuer;
  long serial = get_cert_names(cert.get(), subject_buffer ? &subject : nullptr,
                               issuer_buffer ? &issuer : nullptr);
  if (serial == -1) return -1;
  std::size_t subject_length = subject ? std::strlen(subject.get()) : 0;
  std::size_t issuer_length = issuer ? std::strlen(issuer.get()) : 0;
  // Both fits are checked before either copy, so a failure writes neither buffer.
  if ((subject_buffer && subject_length >= subject_size) ||
      (issuer_buffer && issuer_length >= issuer_size))
    return -1;
  if (subject_buffer) copy_out(subject.get(), subject_length, subject_buffer, subject_size);
  if (issuer_buffer) copy_out(issuer.get(), issuer_length, issuer_buffer, issuer_size);
  return serial;
}

int check_certificate_time_(const char* pem) noexcept {
  error_scope errors;
  x509_ptr cert = extract_certificate(pem);
  if (!cert) return -1;
  // With a null time, X509_cmp_time compares against now; its 0 for a comparison error therefore
  // also yields 0, not valid.
  return X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr) < 0 &&
                 X509_cmp_time(X509_get0_notAfter(cert.get()), nullptr) > 0
             ? 1
             : 0;
}

// ---- String-taking layer ----

int gen_certificate(const std::string& name, std::string& certificate, std::string& key,
                    const std::string* ca_pem) {
  // A NUL inside the name would silently issue a certificate for its prefix.
  if (name.find('\0') != std::string::npos) return -1;
  // The buffers are assigned to the outputs only after success, and copy_out leaves each one
  // terminated.
  std::vector<char> cert_buffer(CERT_PEM_BUFFER_SIZE), key_buffer(CERT_PEM_BUFFER_SIZE);
  if (gen_certificate_(name.c_str(), cert_buffer.data(), cert_buffer.size(), key_buffer.data(),
                       key_buffer.size(), ca_pem ? ca_pem->c_str() : nullptr) == -1)
    return -1;
  certificate = cert_buffer.data();
  key = key_buffer.data();
  return 0;
}

int verify_certificate(const std::string& ca_pem, const std::string& cert_pem) {
  return verify_cerificate_(ca_pem.c_str(), cert_pem.c_str());
}

long get_certificate_names(const std::string& pem, std::string* subject, std::string* issuer) {
  // A name that is not asked for gets an empty buffer and a null pointer, so it is neither read
  // nor written.
  std::vector<char> subject_buffer(subject ? CERT_NAME_BUFFER_SIZE : 0);
  std::vector<char> issuer_buffer(issuer ? CERT_NAME_BUFFER_SIZE : 0);
  long serial = get_certificate_names_(
      pem.c_str(), subject ? subject_buffer.data() : nullptr, subject_buffer.size(),
      issuer ? issuer_buffer.data() : nullptr, issuer_buffer.size());
  if (serial == -1) return -1;
  if (subject) *subject = subject_buffer.data();
  if (issuer) *issuer = issuer_buffer.data();
  return serial;
}

int get_certificate_fp(const std::string& pem, std::string& fingerprint) {
  char buffer[CERT_FP_BUFFER_SIZE];
  // The buffer is terminated by copy_out, so the assignment stops at the end of the fingerprint.
  if (get_certificate_fp_(pem.c_str(), buffer, sizeof buffer) == -1) return -1;
  fingerprint = buffer;
  return 0;
}

int check_certificate_time(const std::string& pem) { return check_certificate_time_(pem.c_str()); }

std::string get_app_id_from_cert(const std::string& pem) {
  std::string subject;
  if (get_certificate_names(pem, &subject, nullptr) == -1)
    throw std::runtime_error("get certificate name");
  static const char marker[] = "/CN=";
  std::string::size_type start = subject.find(marker);
  // Our certificates always name the application; anything else is no identity at all.
  if (start == std::string::npos) throw std::runtime_error("get certificate name");
  start += sizeof marker - 1;
  // For "/CN=app1/O=org", start is 4 and the next '/' is at 8, giving "app1". For "/O=org/CN=app1"
  // there is no later '/', and npos - start runs the substring to the end. Only the first "/CN="
  // is used.
  return subject.substr(start, subject.find('/', start) - start);
}

std::string read_ca_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the empty text.
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read that failed part way gives no text either: half a key is no key.
  if (in.bad()) return std::string();
  // Without a NUL byte, find returns npos and the whole text is kept.
  return text.substr(0, text.find('\0'));
}
