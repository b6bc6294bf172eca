// The certificate utilities on arbitrary PEM text: the application id, the
// signature check against a fixed authority, fingerprint, names and validity.

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cert_utils.h"
#include "fuzz_support.h"

namespace {

// The authority's certificate only (its key was thrown away when the seed
// certificate was signed); the path is set by the build.
std::string authority;

// The buffer-taking layer must refuse a result that does not fit, writing nothing
// past the buffer: each buffer is exactly as large as it claims to be.
void check_small_buffers(const char* pem) {
  for (size_t size : {size_t{1}, size_t{16}, size_t{59}, size_t{60}}) {
    std::vector<char> buffer(size);
    get_certificate_fp_(pem, buffer.data(), buffer.size());
    std::vector<char> issuer(size);
    get_certificate_names_(pem, buffer.data(), buffer.size(), issuer.data(), issuer.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  authority = fuzz::read_file(VELK_FUZZ_CA_FILE);
  if (authority.empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pem(reinterpret_cast<const char*>(data), size);

  std::string app_id;
  try {
    app_id = get_app_id_from_cert(pem);
  } catch (const std::runtime_error&) {
  }
  const int verified = verify_certificate(authority, pem);
  std::string fingerprint;
  const int fp_result = get_certificate_fp(pem, fingerprint);
  const int in_time = check_certificate_time(pem);
  std::string subject, issuer;
  get_certificate_names(pem, &subject, &issuer);
  check_small_buffers(pem.c_str());

  // Whatever verifies is a readable certificate with a 59-character fingerprint.
  if (verified == 1 && (fp_result != 0 || fingerprint.size() != 59 || in_time == -1)) std::abort();
  if (verified < -1 || verified > 1 || in_time < -1 || in_time > 1) std::abort();
  return 0;
}
