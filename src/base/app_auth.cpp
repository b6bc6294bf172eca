/*
 * Identifies an application from its client certificate. The certificate must be non-empty and
 * must verify against the authority, and its fingerprint must match one of the two fingerprints
 * stored for the application id the certificate carries.
 */
#include "base/app_auth.h"

#include <stdexcept>

#include "base/applications.h"
#include "base/exceptions.h"
#include "cert_utils.h"
#include "log.h"
#include "sqlite3x/sqlite3x.hpp"

std::string application_authenticate(context& ctx, const std::string& client_certificate,
                                     const std::string& ca_certificate) {
  if (client_certificate.empty()) {
    log(LEVEL_DEBUG, "client certificate empty - failed auth");
    throw failed_authentication();
  }
  // Tested after the client certificate, so a missing client certificate is an authentication
  // failure rather than an internal error.
  if (ca_certificate.empty()) throw std::runtime_error("CA certificate undefined");

  // Only a result of exactly 1 counts as verified.
  if (verify_certificate(ca_certificate, client_certificate) != 1) {
    log(LEVEL_DEBUG, "Verify certificate failed");
    throw failed_authentication();
  }

  const std::string app_id = get_app_id_from_cert(client_certificate);
  if (log_enabled(LEVEL_DEBUG))
    log(LEVEL_DEBUG, boost::format("authenticate: cert for app id '%1%'") % app_id);
  const std::string fingerprint = get_cert_fp(client_certificate);

  const accepted_certificates accepted = get_accepted_certificates(ctx, app_id);

  if (fingerprint == accepted.cert) {
    // The newest certificate is in use: the previous one is no longer accepted.
    if (!accepted.cert_old.empty()) {
      sqlite3x::sqlite3_command update(ctx.connection,
                                       "UPDATE applications SET cert_old = ? WHERE id = ?");
      // bind with no value binds NULL.
      update.bind(1);
      update.bind(2, app_id);
      update.executenonquery();
    }
    return app_id;
  }
  // The previous certificate is still accepted, and nothing is changed.
  if (fingerprint == accepted.cert_old) return app_id;

  log(LEVEL_DEBUG, "authenticate: supplied certificate is out-of-date");
  throw failed_authentication();
}
