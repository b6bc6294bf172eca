// olmarde: performs one administration command directly on the service's database.

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/algorithm/string/replace.hpp>

#include "admin/admin.h"
#include "admin/admin_options.h"
#include "base/outcomes.h"
#include "base/request_scope.h"
#include "cert_utils.h"
#include "settings.h"
#include "sqlite3x/sqlite3x.hpp"

namespace {

typedef std::string (*command_func)(admin_context&);

struct command_entry {
  const char* word;
  command_func run;
};

// Compared in this order, exactly and case-sensitively.
const command_entry commands[] = {
    {"list-applications", list_applications},
    {"application-info", application_info},
    {"unregister-application", unregister_application},
    {"reissue-cert", reissue_cert},
    {"list-users", list_users},
    {"user-info", user_info},
    {"unregister-user", unregister_user},
    {"list-sessions", list_sessions},
    {"destroy-session", destroy_session},
    {"authenticate", authenticate_user},
    {"get-settings", get_settings},
};

// Runs the command on its own connection and context, all released before it
// returns or throws, so that the database is closed before any error is reported.
// Returns false for an unknown command word.
bool run_command(admin_options& options, settings& config, const std::string& database_file) {
  session_storage storage(config.user_timeout);
  // Only reissue-cert needs the authority; an unreadable file fails there.
  const std::string ca_certificate = read_ca_file(config.ca_cert_file);
  request_scope scope(database_file, storage, ca_certificate, config.domain_name, config.port);
  admin_context actx(options, scope.ctx());
  log_v(options, boost::format("Command: %1%") % options.command);

  for (const command_entry& entry : commands) {
    if (options.command == entry.word) {
      std::cout << entry.run(actx);
      return true;
    }
  }
  std::cerr << "Unknown command '" << options.command << "'. Use --help for hint on syntax.\n";
  return false;
}

// Writes an identity outcome's olmarde message and gives its exit code.
int report_outcome(const identity_outcome& outcome, const admin_options& options) {
  std::string message = outcome.admin_message;
  boost::replace_all(message, "%1%", options.object_id);
  std::cerr << message << "\n";
  return outcome.admin_exit_code;
}

// Maps a failed command to its message and exit code.
int report_failure(const admin_options& options) {
  try {
    throw;
  } catch (const app_not_found&) {
    std::cerr << "Passed application id (" << options.object_id << ") is not registered in VELKd\n";
    return 1;
  } catch (const uid_not_found&) {
    // An object id that names no user reads as the identity operations' unknown user.
    return report_outcome(*identity_outcome_of(no_such_user()), options);
  } catch (const sid_not_found&) {
    std::cerr << "Passed session id (" << options.object_id << ") is not registered in VELKd\n";
    return 1;
  } catch (const transfer_to_not_found&) {
    std::cerr << "--transfer-users-to argument is application id not registered in VELKd.\n";
    return 1;
  } catch (const passwd_incorrect&) {
    return report_outcome(*identity_outcome_of(invalid_credentials()), options);
  } catch (const lack_of_params&) {
    std::cerr << "One or more required parameter(s) missed. Use --help for hint on syntax.\n";
    return 10;
  } catch (const url_incorrect&) {
    std::cerr << "Specified URL is mailformed\n";
    return 10;
  } catch (const sqlite3x::database_error& e) {
    std::cerr << "Database error: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Internal error: " << e.what() << "\n";
    return 9;
  } catch (...) {
    // An identity outcome the command did not translate is as unexpected here
    // as anything else.
    std::cerr << "Unknown internal error\n";
    return 9;
  }
}

}  // namespace

int main(int argc, char** argv) {
  admin_options_result parsed = admin_options_parser(argc, argv).read_options();
  if (const int* code = boost::get<int>(&parsed)) return *code;
  std::shared_ptr<admin_options> options = boost::get<std::shared_ptr<admin_options>>(parsed);

  settings_result read;
  try {
    read = admin_velk_parser(argc, argv).read_settings(options->conf_file);
  } catch (const std::exception& e) {
    // The host-name lookup for DOMAIN_NAME "<autodetect>" failed.
    std::cerr << "Internal error: " << e.what() << "\n";
    return 9;
  }
  if (const int* code = boost::get<int>(&read)) return *code;
  std::shared_ptr<settings> config = boost::get<std::shared_ptr<settings>>(read);

  // Naming the default database path is the same as naming none: the
  // configuration's DATABASE_FILE stays in force.
  if (!options->db_file.empty() && options->db_file != default_database_file)
    config->database_file = options->db_file;
  if (!isFileExists(config->database_file)) {
    std::cerr << "Database file " << config->database_file << " does not exists\n";
    return 10;
  }
  log_v(*options, "Verbose mode ON");

  try {
    if (!run_command(*options, *config, config->database_file)) return 10;
  } catch (...) {
    return report_failure(*options);
  }
  log_v(*options, "Completed successfully");
  return 0;
}
