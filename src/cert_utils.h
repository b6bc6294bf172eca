#ifndef VELK_CERT_UTILS_H
#define VELK_CERT_UTILS_H

// Keys and certificates of the service's own certificate authority.
//
// Two layers. The plain functions work on OpenSSL objects and NUL-terminated
// texts, report through their results only (never throw, print or log) and
// leave nothing on OpenSSL's error queue. Objects and texts they hand out are
// owned by the caller through the pointer types below; functions that take a
// caller buffer also take its size and fail, writing nothing, when the result
// would not fit. The string-taking layer on top assigns its outputs only on
// success.
//
// Every issued certificate: a new RSA 2048-bit key, X.509 v3, a random
// positive 63-bit serial, subject from the subject text, 3650 days of
// validity from now, basicConstraints CA:FALSE, keyUsage
// digitalSignature+keyEncipherment, extendedKeyUsage clientAuth, SHA-256
// signature. Requests are signed with SHA-256 too.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>

struct openssl_free {
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free_all(p); }
  void operator()(char* p) const noexcept { OPENSSL_free(p); }
};
using x509_ptr = std::unique_ptr<X509, openssl_free>;
using x509_req_ptr = std::unique_ptr<X509_REQ, openssl_free>;
using evp_pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_free>;
using bio_ptr = std::unique_ptr<BIO, openssl_free>;
// A NUL-terminated text allocated by OpenSSL.
using openssl_text = std::unique_ptr<char, openssl_free>;

// Buffer sizes of the string-taking layer (terminator included).
constexpr std::size_t CERT_SUBJECT_SIZE = 256;       // "CN=" + at most 252 characters
constexpr std::size_t CERT_PEM_BUFFER_SIZE = 4096;   // certificate or key PEM
constexpr std::size_t CERT_FP_BUFFER_SIZE = 256;     // fingerprint text
constexpr std::size_t CERT_NAME_BUFFER_SIZE = 1024;  // one-line subject or issuer

// Validity of an issued certificate: 3650 days.
constexpr long CERT_VALIDITY_SECONDS = 315360000L;

// ---- Plain functions ----

// Makes a new key pair and a request whose subject comes from `subject`:
// entries "name=value" separated by any of '|', '\r', '\n'. Each given
// out-parameter is reset first and set to its new object on success; a
// self-signed certificate is made only when `self_signed_out` is given.
// Returns 0, or -1 (an entry without '=', an unknown name, a refused string
// type, or any OpenSSL failure).
int keygen(const char* subject, evp_pkey_ptr* key_out, x509_ptr* self_signed_out,
           x509_req_ptr* request_out) noexcept;

// Issues and signs a certificate for `request` by the authority. All three
// must be given. Returns the certificate, or null.
x509_ptr certification_authority(X509* ca_cert, EVP_PKEY* ca_key, X509_REQ* request) noexcept;

// Adds each given (non-null) extension, non-critical, in this order. Returns 0,
// or -1 at the first one that cannot be made (earlier ones stay).
int add_some_X509v3_extensions(X509* cert, const char* basic_constraints, const char* key_usage,
                               const char* extended_key_usage) noexcept;

// Adjusts the string type `*type` chosen for a subject entry with `nid`: an
// e-mail address is always IA5String; a common name or challenge password
// chosen as IA5String becomes T61String; an unstructured name chosen as
// T61String is refused, otherwise it is IA5String. Returns 1, or 0 to refuse.
int req_fix_data(int nid, int* type) noexcept;

// A memory stream reading a copy of `text` (`length` -1: up to the
// terminator). Null on failure.
bio_ptr set_read_BIO_from_buf(const char* text, int length) noexcept;

// Flushes a memory stream and hands out a terminated copy of what was written.
// Returns its length, or -1.
int get_written_BIO_data(BIO* stream, openssl_text* out) noexcept;

// Certificate as PEM text; returns its length, or -1.
int write_certificate(X509* cert, openssl_text* out) noexcept;
// Private key as unencrypted PEM text; returns its length, or -1.
int write_private_key(EVP_PKEY* key, openssl_text* out) noexcept;

// First certificate of a PEM text, or null.
x509_ptr extract_certificate(const char* pem) noexcept;
// First private key of a PEM text, read without a pass phrase (an encrypted
// key is not read), or null.
evp_pkey_ptr open_private_key(const char* pem) noexcept;

// Subject and issuer as one-line texts ("/CN=value..."), each made only when
// its out-parameter is given. Returns the serial number when it lies in
// 0 .. LONG_MAX, 0 for any other serial (a long or negative one: such a
// certificate is read all the same), or -1 when a name cannot be read.
long get_cert_names(X509* cert, openssl_text* subject_out, openssl_text* issuer_out) noexcept;

// Upper-case hex pairs joined by ':' ("0A:FF"); null for no bytes.
openssl_text dotted_hex(const unsigned char* bytes, std::size_t count) noexcept;

// SHA-1 fingerprint of the DER form: 20 hex pairs joined by ':' (59
// characters). Returns 0, or -1.
int get_cert_fp(X509* cert, openssl_text* out) noexcept;

// New key and certificate for "CN=" + name, signed by the authority in
// `ca_pem` (its first certificate and first private key, in either order), or
// self-signed when `ca_pem` is null. Copies the certificate PEM and the key PEM
// into the buffers. Returns 0, or -1 (nothing written) when anything fails,
// including a name over 252 characters or a text that does not fit.
int gen_certificate_(const char* name, char* cert_buffer, std::size_t cert_size, char* key_buffer,
                     std::size_t key_size, const char* ca_pem) noexcept;

// Whether the first certificate of `cert_pem` carries a valid signature by the
// key of the first certificate of `ca_pem`: 1 yes, 0 no, -1 when either has no
// readable certificate or the check fails. Nothing else is checked.
int verify_cerificate_(const char* ca_pem, const char* cert_pem) noexcept;

// Fingerprint of the first certificate of a PEM text into `buffer`. 0, or -1.
int get_certificate_fp_(const char* pem, char* buffer, std::size_t size) noexcept;

// One-line subject and issuer of the first certificate of a PEM text, each
// into its buffer when that is given. Returns as get_cert_names, or -1
// (nothing written) also when a name does not fit.
long get_certificate_names_(const char* pem, char* subject_buffer, std::size_t subject_size,
                            char* issuer_buffer, std::size_t issuer_size) noexcept;

// 1 when now lies within the validity of the first certificate, 0 when not,
// -1 when there is no certificate.
int check_certificate_time_(const char* pem) noexcept;

// ---- String-taking functions ----

// New key and certificate PEM texts for application `name`; `ca_pem` null =
// self-signed. 0, or -1 with both outputs unchanged.
int gen_certificate(const std::string& name, std::string& certificate, std::string& key,
                    const std::string* ca_pem);

// 1, 0 or -1, as verify_cerificate_.
int verify_certificate(const std::string& ca_pem, const std::string& cert_pem);

// As get_certificate_names_; each given name is assigned only on success.
long get_certificate_names(const std::string& pem, std::string* subject, std::string* issuer);

// 0 with the fingerprint assigned, or -1.
int get_certificate_fp(const std::string& pem, std::string& fingerprint);

// 1, 0 or -1, as check_certificate_time_.
int check_certificate_time(const std::string& pem);

// The whole certificate-authority file (certificate and key) up to its first
// NUL byte; the empty text when the file cannot be opened or read. A service
// without its authority still starts: certificate checks and issue then fail
// where they are needed.
std::string read_ca_file(const std::string& path);

// The application id: the common name in the subject of the first certificate
// of `pem`, up to the next '/'. Throws std::runtime_error("get certificate
// name") when there is no readable certificate or no common name.
std::string get_app_id_from_cert(const std::string& pem);

#endif
