/*
 * Reads and writes the applications table: registration, field updates, listing, lookup and
 * removal, together with the certificate issue that registration, updates and the admin reissue
 * share. Each row keeps two accepted certificate fingerprints, cert and cert_old.
 * issue_certificate writes a new cert while keeping the older accepted one, and authentication
 * with the newest clears cert_old. Updates and removal first pass
 * _check_same_application_or_superuser, which requires the context's app_id to equal the target
 * id, and text fields are checked against length limits before any write.
 */
#include "base/applications.h"

#include <stdexcept>

#include "base/exceptions.h"
#include "base/stored_text.h"
#include "cert_utils.h"
#include "log.h"
#include "sqlite3x/sqlite3x.hpp"
#include "utils.h"

namespace {

// Log placeholders: one for a field left absent at registration, one for a field an update does
// not supply.
const char* const ABSENT_FOR_LOG = "empty";
const char* const UNCHANGED_FOR_LOG = "not changed";

std::string or_text(const boost::optional<std::string>& value, const char* absent) {
  return value ? *value : std::string(absent);
}

// Same as the optional overload, for the pointer fields of update_application; a null pointer
// gives the placeholder.
std::string or_text(const std::string* value, const char* absent) {
  return value ? *value : std::string(absent);
}

// An absent value is stored as SQL NULL, which get_application reads back as an unset optional
// through isnull.
void bind_optional(sqlite3x::sqlite3_command& cmd, int index,
                   const boost::optional<std::string>& value) {
  if (value)
    cmd.bind(index, *value);
  else
    cmd.bind(index);
}

// The descriptive fields a caller stores; absent ones are not checked.
void check_application_fields(const std::string* name, const std::string* display_name,
                              const std::string* version, const std::string* capabilities,
                              const boost::optional<std::string>& restore_password_url,
                              const boost::optional<std::string>& change_password_url,
                              const boost::optional<std::string>& url) {
  // name and version share max_name_length and go through check_name_text; capabilities and the
  // three URLs are only length-checked.
  if (name) check_name_text(*name, max_name_length);
  if (display_name) check_name_text(*display_name, max_display_name_length);
  if (version) check_name_text(*version, max_name_length);
  if (capabilities) check_text_length(*capabilities, max_capabilities_length);
  // Iterates over the addresses of the three optionals so that each present one gets the same URL
  // limit.
  for (const boost::optional<std::string>* address : {&restore_password_url, &change_password_url, &url})
    if (*address) check_text_length(**address, max_url_length);
}

// Only the application itself may change or remove its row.
void _check_same_application_or_superuser(context& ctx, const std::string& app_id) {
  sqlite3x::sqlite3_command cmd(ctx.connection, "SELECT COUNT(*) FROM applications WHERE id = ?");
  cmd.bind(1, app_id);
  // Existence is tested first, so an unknown id throws no_such_application whatever the caller's
  // app id; an empty caller app id is always refused.
  if (cmd.executeint() == 0) throw no_such_application();
  if (ctx.app_id.empty() || ctx.app_id != app_id) throw permission_denied();
}

// `column` always comes from the fixed list in update_application, never from a caller.
template <typename T>
void _update_aspect(context& ctx, const std::string& app_id, const std::string& column,
                    const T& value) {
  sqlite3x::sqlite3_command cmd(ctx.connection,
                                "UPDATE applications SET " + column + " = ? WHERE id = ?");
  // T is std::string in every call in this file; one statement runs for each supplied field.
  cmd.bind(1, value);
  cmd.bind(2, app_id);
  cmd.executenonquery();
}

// Issues a new certificate and rotates the fingerprints; hands key and
// certificate PEM out separately so that callers can log the certificate
// without the key.
void issue_certificate(context& ctx, const std::string& app_id, std::string& certificate,
                       std::string& key) {
  const std::string ca = ctx.ca_certificate;
  // Read before generating, so an unknown id throws no_such_application before any certificate is
  // made.
  const accepted_certificates previous = get_accepted_certificates(ctx, app_id);

  // The authority text is always passed: an empty one fails here rather than
  // producing a self-signed certificate.
  if (gen_certificate(app_id, certificate, key, &ca) == -1) {
    log(LEVEL_ERROR, "generate certificate failed!");
    throw std::runtime_error("generate certificate failed!");
  }
  const std::string fingerprint = get_cert_fp(certificate);

  // Keep the older accepted certificate while the newest has not been used yet.
  sqlite3x::sqlite3_command update(ctx.connection,
                                   "UPDATE applications SET cert = ?, cert_old = ? WHERE id = ?");
  update.bind(1, fingerprint);
  // With cert A and an empty cert_old, the row becomes (N, A). With cert A and cert_old B, A has
  // never been presented since its issue, so it is dropped and the row becomes (N, B).
  update.bind(2, previous.cert_old.empty() ? previous.cert : previous.cert_old);
  update.bind(3, app_id);
  update.executenonquery();
}

}  // namespace

// Both fingerprints are returned as stored; an unknown id throws no_such_application.
accepted_certificates get_accepted_certificates(context& ctx, const std::string& app_id) {
  sqlite3x::sqlite3_command cmd(ctx.connection,
                                "SELECT cert, cert_old FROM applications WHERE id = ?");
  cmd.bind(1, app_id);
  sqlite3x::sqlite3_reader reader = cmd.executereader();
  if (!reader.read()) throw no_such_application();
  accepted_certificates result;
  result.cert = reader.getstring(0);
  result.cert_old = reader.getstring(1);
  return result;
}

std::string get_cert_fp(const std::string& pem) {
  std::string fingerprint;
  // A -1 from get_certificate_fp is logged at error level and raised as std::runtime_error.
  if (get_certificate_fp(pem, fingerprint) == -1) {
    log(LEVEL_ERROR, "get certificate fingerprint failed!");
    throw std::runtime_error("get certificate fingerprint failed!");
  }
  return fingerprint;
}

void generate_new_cert(context& ctx, std::string& certificate, const std::string& app_id) {
  std::string cert, key;
  issue_certificate(ctx, app_id, cert, key);
  // The output is one string: the key PEM followed by the certificate PEM.
  certificate = key + cert;
}

register_application_result register_application(
    context& ctx, const std::string& name, const std::string& display_name,
    const std::string& version, const std::string& capabilities,
    const boost::optional<std::string>& restore_password_url,
    const boost::optional<std::string>& change_password_url,
    const boost::optional<std::string>& url) {
  // Every field is checked before the id is made or anything is written.
  check_application_fields(&name, &display_name, &version, &capabilities, restore_password_url,
                           change_password_url, url);
  log(LEVEL_DEBUG,
      boost::format("Registering application: name '%1%', display name '%2%', version %3%, "
                    "capabilities %4%, restore password URL '%5%', change password URL '%6%', "
                    "application URL '%7%'") %
          name % display_name % version % capabilities %
          or_text(restore_password_url, ABSENT_FOR_LOG) %
          or_text(change_password_url, ABSENT_FOR_LOG) % or_text(url, ABSENT_FOR_LOG));

  register_application_result result;
  result.app_id = generate_uuid();
  {
    sqlite3x::sqlite3_command cmd(ctx.connection,
                                  "INSERT INTO applications VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    cmd.bind(1, result.app_id);
    cmd.bind(2, name);
    cmd.bind(3, display_name);
    cmd.bind(4, version);
    cmd.bind(5, capabilities);
    cmd.bind(6);
    cmd.bind(7);
    bind_optional(cmd, 8, restore_password_url);
    bind_optional(cmd, 9, change_password_url);
    bind_optional(cmd, 10, url);
    cmd.executenonquery();
  }

  std::string cert, key;
  issue_certificate(ctx, result.app_id, cert, key);
  // The private key never goes to the log.
  log(LEVEL_DEBUG, boost::format("Registered successfully: app ID '%1%', SSL certificate '%2%'") %
                       result.app_id % cert);
  // Only the returned certificate carries the key, ahead of the certificate PEM.
  result.certificate = key + cert;
  return result;
}

update_application_result update_application(
    context& ctx, const std::string& app_id, const std::string* name,
    const std::string* display_name, const std::string* version, const std::string* capabilities,
    const boost::optional<std::string>& restore_password_url,
    const boost::optional<std::string>& change_password_url,
    const boost::optional<std::string>& url, const boost::optional<std::string>& certificate) {
  // Placeholders are filled by argument position, so app_id, fed last, is %9% although it is
  // printed first.
  log(LEVEL_DEBUG,
      boost::format("Updating application: id '%9%', name '%1%', display name '%2%', version "
                    "'%3%', TR version '%4%', restore password URL '%5%', change password URL "
                    "'%6%', application URL '%7%', certificate '%8%'") %
          or_text(name, UNCHANGED_FOR_LOG) % or_text(display_name, UNCHANGED_FOR_LOG) %
          or_text(version, UNCHANGED_FOR_LOG) % or_text(capabilities, UNCHANGED_FOR_LOG) %
          or_text(restore_password_url, UNCHANGED_FOR_LOG) %
          or_text(change_password_url, UNCHANGED_FOR_LOG) % or_text(url, UNCHANGED_FOR_LOG) %
          (certificate ? "request new certificate" : UNCHANGED_FOR_LOG) % app_id);

  // Ownership is checked before the fields, so a call from another application is refused with
  // permission_denied even when its fields are invalid.
  _check_same_application_or_superuser(ctx, app_id);
  check_application_fields(name, display_name, version, capabilities, restore_password_url,
                           change_password_url, url);

  update_application_result result;
  // A present but empty optional asks for a new certificate; the key and certificate PEM are
  // returned in result.certificate.
  if (certificate) {
    // Only a request for a new certificate is accepted, never one supplied by the caller.
    if (!certificate->empty()) throw invalid_parameter();
    result.certificate.emplace();
    generate_new_cert(ctx, *result.certificate, app_id);
  }

  // Any failure rolls the field updates back at once (the guard's destructor).
  sqlite3x::sqlite3_transaction transaction(ctx.connection, true);
  // Absent fields are left untouched; with none supplied, the transaction commits no change.
  if (name) _update_aspect(ctx, app_id, "name", *name);
  if (display_name) _update_aspect(ctx, app_id, "display_name", *display_name);
  if (version) _update_aspect(ctx, app_id, "version", *version);
  if (capabilities) _update_aspect(ctx, app_id, "capabilities", *capabilities);
  if (restore_password_url)
    _update_aspect(ctx, app_id, "restore_password_url", *restore_password_url);
  if (change_password_url) _update_aspect(ctx, app_id, "change_password_url", *change_password_url);
  if (url) _update_aspect(ctx, app_id, "url", *url);
  transaction.commit();

  log(LEVEL_DEBUG, "Updated successfully");
  return result;
}

// Only ids are returned, in the order the query yields them; an empty table gives an empty vector.
std::vector<std::string> list_applications(context& ctx) {
  log(LEVEL_DEBUG, "Preparing list of applications");
  std::vector<std::string> ids;
  {
    sqlite3x::sqlite3_command cmd(ctx.connection, "SELECT id FROM applications");
    sqlite3x::sqlite3_reader reader = cmd.executereader();
    while (reader.read()) ids.push_back(reader.getstring(0));
  }
  log(LEVEL_DEBUG, "List of applications has been prepared");
  return ids;
}

// The three URL columns may be NULL and then stay unset in the result; the other columns are read
// as strings.
get_application_result get_application(context& ctx, const std::string& app_id) {
  log(LEVEL_DEBUG, boost::format("Preparing application info (get_application) for %1%") % app_id);
  get_application_result result;
  {
    sqlite3x::sqlite3_command cmd(
        ctx.connection,
        "SELECT name, display_name, version, capabilities, restore_password_url, "
        "change_password_url, url FROM applications WHERE id = ?");
    cmd.bind(1, app_id);
    sqlite3x::sqlite3_reader reader = cmd.executereader();
    if (!reader.read()) throw no_such_application();
    result.name = reader.getstring(0);
    result.display_name = reader.getstring(1);
    result.version = reader.getstring(2);
    result.capabilities = reader.getstring(3);
    if (!reader.isnull(4)) result.restore_password_url = reader.getstring(4);
    if (!reader.isnull(5)) result.change_password_url = reader.getstring(5);
    if (!reader.isnull(6)) result.url = reader.getstring(6);
  }
  log(LEVEL_DEBUG, "Application info prepared");
  return result;
}

// Only the application row is deleted; users it owns are not touched here, unlike the admin
// command's optional transfer.
void unregister_application(context& ctx, const std::string& app_id) {
  log(LEVEL_DEBUG, boost::format("Unregistering application %1%") % app_id);
  _check_same_application_or_superuser(ctx, app_id);
  sqlite3x::sqlite3_command cmd(ctx.connection, "DELETE FROM applications WHERE id = ?");
  cmd.bind(1, app_id);
  cmd.executenonquery();
  log(LEVEL_DEBUG, "Application has been unregistered");
}
