#ifndef VELK_BASE_APPLICATIONS_H
#define VELK_BASE_APPLICATIONS_H

// Registered applications: registration with a first client certificate,
// descriptive fields, certificate renewal, listing, reading, unregistering.
//
// The applications row keeps the fingerprint of the current certificate in
// `cert` and of the one still accepted before it in `cert_old`. A renewal
// keeps the older accepted one while the application has not yet presented
// its newest certificate; the first use of the newest one retires `cert_old`
// (see application_authenticate).

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "base/context.h"

struct register_application_result {
  std::string app_id;
  // Private key PEM followed by certificate PEM.
  std::string certificate;
};

struct update_application_result {
  // Present only when the update issued a new certificate (key PEM + certificate PEM).
  boost::optional<std::string> certificate;
};

struct get_application_result {
  std::string name;
  std::string display_name;
  std::string version;
  std::string capabilities;
  // Absent when the column is NULL.
  boost::optional<std::string> restore_password_url;
  boost::optional<std::string> change_password_url;
  boost::optional<std::string> url;
};

// Registers a new application (anyone may) and issues its first certificate.
// First refuses (invalid_parameter) a field over its bound (base/stored_text.h:
// name and version max_name_length, display name max_display_name_length,
// capabilities max_capabilities_length, URLs max_url_length) and a name, display name or
// version that check_name_text refuses (a C0 or C1 control, text that is not UTF-8).
// If the certificate cannot be issued the row stays behind with NULL `cert`
// and std::runtime_error("generate certificate failed!") is thrown.
register_application_result register_application(
    context& ctx, const std::string& name, const std::string& display_name,
    const std::string& version, const std::string& capabilities,
    const boost::optional<std::string>& restore_password_url,
    const boost::optional<std::string>& change_password_url,
    const boost::optional<std::string>& url);

// Changes the given fields (null pointer / absent = not changed) of the
// calling application's own row, all in one transaction. A present
// `certificate` must be the empty text and asks for a new certificate, which
// is issued (and takes effect) before the fields are written.
// Throws no_such_application, permission_denied, then invalid_parameter for a
// present field that register_application would refuse or a non-empty `certificate`.
update_application_result update_application(
    context& ctx, const std::string& app_id, const std::string* name,
    const std::string* display_name, const std::string* version, const std::string* capabilities,
    const boost::optional<std::string>& restore_password_url,
    const boost::optional<std::string>& change_password_url,
    const boost::optional<std::string>& url, const boost::optional<std::string>& certificate);

// Ids of all applications, in the database's order.
std::vector<std::string> list_applications(context& ctx);

// The descriptive fields of one application; throws no_such_application.
get_application_result get_application(context& ctx, const std::string& app_id);

// Deletes the calling application's own row; its users and sessions stay.
// Throws no_such_application, permission_denied.
void unregister_application(context& ctx, const std::string& app_id);

// Issues a new certificate for `app_id` under the context's authority and
// rotates `cert`/`cert_old`. `certificate` receives key PEM + certificate PEM.
// Throws no_such_application, or std::runtime_error when issuing fails.
void generate_new_cert(context& ctx, std::string& certificate, const std::string& app_id);

// Fingerprints of the certificates an application's row accepts (NULL reads
// as ""); throws no_such_application.
struct accepted_certificates {
  std::string cert;
  std::string cert_old;
};
accepted_certificates get_accepted_certificates(context& ctx, const std::string& app_id);

// Fingerprint text of the first certificate of a PEM text; throws
// std::runtime_error("get certificate fingerprint failed!").
std::string get_cert_fp(const std::string& pem);

#endif
