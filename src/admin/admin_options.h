#ifndef VELK_ADMIN_ADMIN_OPTIONS_H
#define VELK_ADMIN_ADMIN_OPTIONS_H

// olmarde's command line and its reading of the service's configuration file.

#include <memory>
#include <ostream>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/variant.hpp>

#include "settings.h"

// The parsed command line; read-only after parsing. An empty text field means
// "not given" (an option given an empty value counts as not given).
class admin_options {
 public:
  admin_options(const std::string& command, const std::string& base_url,
                const std::string& transfer_users_to, const std::string& object_id,
                const std::string& password, bool verbose, const std::string& conf_file,
                const std::string& db_file)
      : command(command),
        base_url(base_url),
        transfer_users_to(transfer_users_to),
        object_id(object_id),
        password(password),
        verbose(verbose),
        conf_file(conf_file),
        db_file(db_file) {}

  std::string command;
  std::string base_url;
  std::string transfer_users_to;
  std::string object_id;
  std::string password;
  bool verbose;
  std::string conf_file;  // defaults to default_config_file
  std::string db_file;    // defaults to default_database_file; empty = use the configuration's
};

// Either the exit code to end with at once, or the parsed options.
typedef boost::variant<int, std::shared_ptr<admin_options>> admin_options_result;

// Writes the usage text, the option table and the list of commands.
void print_admin_help(std::ostream& out, boost::program_options::options_description& options);

class admin_options_parser {
 public:
  admin_options_parser(int argc, char** argv) : argc(argc), argv(argv) {}
  // Parses the command line. Help gives 0 (help on standard output); a
  // command-line error or a missing command gives 10 after its message.
  admin_options_result read_options() const;

 private:
  int argc;
  char** argv;
};

// Reads only the configuration file, never the command line.
class admin_velk_parser : public settings_parser {
 public:
  admin_velk_parser(int argc, char** argv) : settings_parser(argc, argv) {}
  // A path other than the default one that cannot be opened gives 10, silently;
  // a missing default file leaves every key at its default; a malformed file
  // gives 1 after "Unable to parse config file: ...". DOMAIN_NAME "<autodetect>"
  // is resolved here, so the host-name lookup's system_error may escape.
  settings_result read_settings(const std::string& conf_file) const;
};

#endif
