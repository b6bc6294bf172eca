// tressik: moves the users of one application on one velk service to another
// application on another service, keeping their ids and password hashes.

#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/format.hpp>

#include "VELKClient.h"
#include "migrate/map.h"
#include "migrate/options.h"
#include "migrate/run.h"

namespace {

// Loads both certificates; returns the exit code when that fails, else -1.
int load_certificates(mig_context& context) {
  try {
    context.load();
  } catch (const no_cert_file&) {
    std::cerr << "Certificate file is not readable" << std::endl;
    return 10;
  } catch (const std::runtime_error& e) {
    std::cerr << "Runtime error: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "Unknown exception" << std::endl;
    return 9;
  }
  return -1;
}

// Reads and applies the login map; false (after its error line) when the
// file cannot be read or names a login the source does not have.
bool map_logins(const mig_options& options, mig_user_list& users) {
  user_map_list pairs;
  log_v(options, "Reading users mapping info...");
  if (!load_map_from_file(options.mapfile, pairs)) {
    std::cerr << "ERROR: can't read map file " << options.mapfile << std::endl;
    return false;
  }
  log_v(options, boost::format("done. %d logins to be mapped\n") % pairs.size());
  log_v(options, "Checking users mapping info...");
  if (!check_map_valid(users, pairs)) {
    std::cerr << "Mapfile contain unmatched logins" << std::endl;
    return false;
  }
  log_v(options, "done\n");
  log_v(options, "Applying users mapping info...");
  apply_map(users, pairs);
  log_v(options, "done\n");
  return true;
}

int run(int argc, const char* const* argv) {
  mig_read_result parsed = mig_options_parser(argc, argv).read_options();
  if (const int* code = boost::get<int>(&parsed)) return *code;
  const mig_options_ptr options_ptr = boost::get<mig_options_ptr>(parsed);
  const mig_options& options = *options_ptr;

  mig_context context(options);
  const int load_code = load_certificates(context);
  if (load_code >= 0) return load_code;

  log_v(options, "Checking VELK URLs...");
  if (!check_velk_options(context)) return 1;
  log_v(options, "done\n");

  log_v(options, "Checking applications...");
  if (!check_applications(context)) return 1;
  log_v(options, "done\n");

  log_v(options, "Fetching users list...");
  VELKClient source(options.velk_from_url, &context.from_certificate);
  mig_user_list users;
  if (!get_users(source, users)) return 1;
  log_v(options, boost::format("done. %d users fetched\n") % users.size());

  // The command line refuses a map file in auto mode already; check mode may use one.
  if (options.mode != "auto" && !options.mapfile.empty() && !map_logins(options, users)) return 1;

  const bool migrating = options.mode == "map" || options.mode == "auto";

  if (migrating) {
    log_v(options, "Fetching users passwords...");
    if (!get_users_passwords(source, users)) return 1;
    log_v(options, "done\n");
  }

  VELKClient target(options.velk_to_url, &context.to_certificate);
  log_v(options, "Checking users conflicts...");
  const check_result checked = check_users(target, users, context.to_app_id);
  // A lookup that failed leaves the users after it unchecked: creating them
  // could rename a login that should have been replaced.
  if (checked == check_result::failed) return 1;
  log_v(options, "done\n");

  if (!migrating) {
    if (checked == check_result::conflicts) return 1;
    std::cout << "NO CONFLICTS. It is safe to perform migration" << std::endl;
    return 0;
  }

  // Conflicts do not stop a migration: taken logins are renamed as users are created.
  log_v(options, "Creating users in target VELK...");
  if (!create_users(target, users)) return 1;
  log_v(options, "done\n");

  if (options.cleanup) {
    log_v(options, "Cleaning up source installation...");
    if (!source.unregisterApplication(context.from_app_id)) {
      std::cerr << "ERROR: can't perform cleanup (" << source.getErrorMessage() << ")";
      if (source.failedOnBound())
        std::cerr << "; the call was abandoned, so the source may have unregistered it";
      std::cerr << std::endl;
      return 1;
    }
    log_v(options, "done\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A service that closes its connection while tressik writes to it over TLS
  // must fail that call with its error line, not end tressik without a word.
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Unknown internal error" << std::endl;
  }
  return 9;
}
