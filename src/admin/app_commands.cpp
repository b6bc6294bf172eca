// Commands on registered applications. They work on the tables directly,
// outside the ownership rules of the identity operations.

#include "admin/admin.h"
#include "base/applications.h"
#include "sqlite3x/sqlite3x.hpp"

using sqlite3x::sqlite3_command;
using sqlite3x::sqlite3_reader;

// Each row becomes one block, with the labels paired to the selected columns in order; an empty
// table gives an empty string.
std::string list_applications(admin_context& actx) {
  log_v(actx.options, "Preparing list of applications");
  std::string result;
  sqlite3_command cmd(actx.ctx.connection, "SELECT id, url, display_name, version FROM applications");
  sqlite3_reader reader = cmd.executereader();
  while (reader.read()) result += form_block(reader, {"Application-Id", "Url", "Display-Name", "Version"});
  log_v(actx.options, "List of applications has been prepared");
  return result;
}

std::string application_info(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Preparing applications info for: %1%") % id);

  // The eight selected columns must stay in the order of the eight labels passed to form_block
  // below.
  sqlite3_command cmd(actx.ctx.connection,
                      "SELECT id, name, url, display_name, version, capabilities,         "
                      "restore_password_url, change_password_url FROM applications where id = ?");
  cmd.bind(1, id);
  sqlite3_reader reader = cmd.executereader();
  // An unknown id throws app_not_found, which main reports with exit code 1.
  if (!reader.read()) throw app_not_found();

  const std::string result =
      form_block(reader, {"Application-Id", "Name", "Url", "Display-Name", "Version",
                          "Capabilities", "Restore-Password-Url", "Change-Password-Url"});
  log_v(actx.options, "Application info has been prepared");
  return result;
}

// Both ids are checked before anything is written, so an unknown id or transfer target leaves the
// database unchanged. Users are re-owned before the application row is deleted; without
// --transfer-users-to their owner_id is left as it is.
std::string unregister_application(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Unregistering application: %1%") % id);
  log_v(actx.options, "Checking unregistering Application ID... ");
  const char* const exists_sql = "SELECT COUNT(*) from applications WHERE id = ?";
  if (!count_matches(actx, exists_sql, id)) throw app_not_found();
  log_v(actx.options, "done");

  const std::string& target = actx.options.transfer_users_to;
  if (!target.empty()) {
    log_v(actx.options, "Checking 'transfer to' Application ID...");
    // A target equal to the id itself passes this check; the update then changes nothing and the
    // row is still deleted.
    if (!count_matches(actx, exists_sql, target)) throw transfer_to_not_found();
    log_v(actx.options, "done");
    sqlite3_command update(actx.ctx.connection, "UPDATE users set owner_id = ? WHERE owner_id = ?");
    update.bind(1, target);
    update.bind(2, id);
    update.executenonquery();
    log_v(actx.options, boost::format("Users were transferred to application with id %1%") % target);
  }

  // The delete runs whether or not users were transferred; only the application row is removed
  // here.
  sqlite3_command remove(actx.ctx.connection, "DELETE FROM applications WHERE id = ?");
  remove.bind(1, id);
  remove.executenonquery();
  log_v(actx.options, "Application unregistered");
  return std::string();
}

std::string reissue_cert(admin_context& actx) {
  const std::string& id = actx.options.object_id;
  if (id.empty()) throw lack_of_params();
  log_v(actx.options, boost::format("Generating new certificate for: %1%") % id);
  log_v(actx.options, "Checking Application existance...");
  if (!count_matches(actx, "SELECT COUNT(*) from applications where id = ?", id))
    throw app_not_found();
  log_v(actx.options, "done");

  std::string result;
  // result receives the new key PEM followed by the certificate PEM, which main prints to standard
  // output; the stored fingerprints rotate as in issue_certificate.
  generate_new_cert(actx.ctx, result, id);
  log_v(actx.options, "New certificate has been generated");
  return result;
}
