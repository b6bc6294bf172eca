#ifndef VELK_BASE_APP_AUTH_H
#define VELK_BASE_APP_AUTH_H

#include <string>

#include "base/context.h"

// Proves which registered application presented `client_certificate` (PEM)
// and returns its id. Accepted: signed by the authority in `ca_certificate`
// and fingerprint equal to the row's `cert` or `cert_old`. Presenting `cert`
// retires `cert_old`. Validity dates are not consulted.
// Throws failed_authentication, no_such_application, or std::runtime_error
// ("CA certificate undefined" for an empty authority text).
std::string application_authenticate(context& ctx, const std::string& client_certificate,
                                     const std::string& ca_certificate);

#endif
