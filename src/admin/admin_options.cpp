/*
 * Turns the administration utility's command line into an admin_options record, then reads the
 * service's configuration file for it. read_options declares every option, maps the first two bare
 * words to command and object id, and returns either an exit code or the record. read_settings
 * takes the record's conf_file and returns either an exit code or the settings. Both results are
 * variants, so the caller must test for the int alternative before it uses the pointer.
 */
#include "admin/admin_options.h"

#include <fstream>
#include <iostream>

#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "settings.h"

namespace po = boost::program_options;

namespace {

// Column width boost uses when it wraps the option table in the help text.
const unsigned line_length = 80;

// Printed as it stands after the option table; each entry is tab-indented, and the final empty
// line separates the list from what follows.
const char commands_text[] =
    "\tlist-applications\n"
    "\tapplication-info <aid>\n"
    "\tunregister-application <aid> [--transfer-users-to=<aid>]\n"
    "\treissue-cert <aid>\n"
    "\tlist-users [<aid>]\n"
    "\tuser-info <uid>\n"
    "\tunregister-user <uid>\n"
    "\tlist-sessions [<uid>]\n"
    "\tdestroy-session <usid>\n"
    "\tauthenticate <uid> [--base-url=<url>] [--password=<passwd>]\n"
    "\tget-settings\n"
    "\thelp\n"
    "\n";

// An option that was not given becomes an empty string, which admin_options reads as not given.
std::string text_or_empty(const po::variables_map& vm, const char* name) {
  return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

}  // namespace

void print_admin_help(std::ostream& out, po::options_description& options) {
  out << "Talvern VELK administrative utility.\n"
      << "Usage: olmarde <command> [object-id] [options]\n\nOptions:\n"
      << options << "\n"
      << "Allowed commands are: \n"
      << commands_text;
}

admin_options_result admin_options_parser::read_options() const {
  po::options_description options(line_length);
  options.add_options()
    ("command", po::value<std::string>(), "command to execute")
    ("object-id", po::value<std::string>(), "object identifier to execute operation on")
    ("transfer-users-to", po::value<std::string>(),
     "transfer orphaned users to specified application (for unregister-application operation)")
    ("base-url", po::value<std::string>(), "application's base URL (for authenticate operation)")
    ("password", po::value<std::string>(), "check password validity (for authenticate operation)")
    ("velk-conf-file,f", po::value<std::string>()->default_value(default_config_file),
     "VELK config file")
    ("db-file,d", po::value<std::string>()->default_value(default_database_file),
     "VELK database file")
    ("verbose,v", po::bool_switch(), "force verbose output")
    ("help,h", po::bool_switch(), "print help");
  po::options_description all(line_length);
  all.add(options);
  po::positional_options_description positional;
  // The first bare word fills command and the second fills object-id; a third has no slot, which
  // is the case the message passed below describes.
  positional.add("command", 1).add("object-id", 1);

  po::variables_map vm;
  if (!parse_command_line(argc, argv, all, positional, vm,
                          "only one command and one object ID may be specified in command line"))
    return 10;
  po::notify(vm);

  // Help wins over everything else on an otherwise well-formed command line.
  if (vm["help"].as<bool>()) {
    print_admin_help(std::cout, all);
    return 0;
  }
  if (!vm.count("command")) {
    std::cerr << "Command option required" << "\n";
    print_admin_help(std::cout, all);
    return 10;
  }

  // db-file has a default value, so when -d is absent text_or_empty yields default_database_file
  // rather than an empty string, and main treats that path as not given. bool_switch always stores
  // a value, false when the switch is absent.
  return std::make_shared<admin_options>(
      vm["command"].as<std::string>(), text_or_empty(vm, "base-url"),
      text_or_empty(vm, "transfer-users-to"), text_or_empty(vm, "object-id"),
      text_or_empty(vm, "password"), vm.count("verbose") && vm["verbose"].as<bool>(),
      vm["velk-conf-file"].as<std::string>(), text_or_empty(vm, "db-file"));
}

settings_result admin_velk_parser::read_settings(const std::string& conf_file) const {
  po::options_description options(line_length);
  options.add(generic_opt()).add(database_opt());

  std::ifstream in(conf_file.c_str());
  // Only the default file may be missing: it is optional for every program,
  // while a path the operator named must exist.
  if (conf_file != default_config_file && !in) return 10;

  po::variables_map vm;
  // A missing default file reads as an empty one: every key keeps its default.
  if (!parse_config_stream(in, options, vm)) return 1;
  po::notify(vm);

  std::shared_ptr<settings> config = settings_from(vm);
  // The logging keys are accepted but olmarde keeps its standard-error logger.
  config->log_file = std::string();
  config->debug = false;
  return config;
}
