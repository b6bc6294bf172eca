/*
 * Builds the option tables of the web programs and turns a command line plus an optional KEY=value
 * file into one settings record. read_settings stores the command line into one variables_map
 * first and the file second; Boost leaves an already stored value unchanged, so the command line
 * wins over the file and both win over the defaults. The file table leaves out the
 * command-line-only switches, so naming one of them in the file is a parse error. Each parse error
 * is printed where it is caught and becomes exit code 1, while help, version and dump-config end
 * with 0.
 */
#include "settings.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include "utils.h"

namespace po = boost::program_options;

const char default_config_file[] = "/usr/local/etc/velk/velk.conf";
const char default_database_file[] = "/usr/local/var/lib/velk/velk.db";

namespace {

// Column width given to every options table; the help text wraps at it.
const unsigned line_length = 80;
// Default DOMAIN_NAME that settings_from replaces with get_host_name(); the same text written in a
// file or on the command line is resolved too.
const char autodetect[] = "<autodetect>";
const char version_text[] = "velk-1.0\n";

// Switches read only from the command line: read_settings adds this table to the command-line set
// but not to file_options.
po::options_description command_line_opt() {
  po::options_description options(line_length);
  options.add_options()
    ("config-file,c", po::value<std::string>()->default_value(default_config_file),
     "configuration file name")
    ("no-config-file", po::bool_switch(), "do not read configuration file")
    ("dump-config", po::bool_switch(), "dumps configuration and exit")
    ("help,h", po::bool_switch(), "print help message and exit")
    ("version,v", po::bool_switch(), "print version of program and exit");
  return options;
}

// The substitutions of an option error are protected; a member pointer named
// through a derived class reaches them on the base object.
struct substitutions_of : po::error_with_option_name {
  static std::map<std::string, std::string>& get(po::error_with_option_name& error) {
    // Yields the error's own map, so edits made through it change what what() prints later.
    return error.*(&substitutions_of::m_substitutions);
  }
};

}  // namespace

// Guards the values in the error's substitution map before what() expands them. Every stored key
// plus the two computed names counts as a placeholder name, and a value containing any "%name%"
// has all its '%' turned into '?'. For example an argument "%option%" is shown as "?option?",
// while "50%" holds no placeholder and is left as it is.
std::string parse_error_text(po::error& error) {
  if (auto* named = dynamic_cast<po::error_with_option_name*>(&error)) {
    std::map<std::string, std::string>& values = substitutions_of::get(*named);
    // The names expanded besides the stored ones are computed from "option"
    // and "original_token".
    std::set<std::string> names{"canonical_option", "prefix"};
    for (const auto& entry : values) names.insert(entry.first);
    for (auto& entry : values) {
      for (const std::string& name : names) {
        // One matching name is enough: the replace has already changed every '%' of this value, so
        // the inner search stops.
        if (entry.second.find('%' + name + '%') != std::string::npos) {
          std::replace(entry.second.begin(), entry.second.end(), '%', '?');
          break;
        }
      }
    }
  }
  // what() now expands the message from the edited map.
  return error.what();
}

// Options shared by the command line and the file; USER_TIMEOUT is in seconds and PORT stays a
// string.
po::options_description generic_opt() {
  po::options_description options(line_length);
  options.add_options()
    ("CA_CERT_FILE,e", po::value<std::string>()->default_value("/usr/local/etc/velk/velk-ca.pem"),
     "SSL certificate file name")
    ("LOG_FILE,l", po::value<std::string>()->default_value("/usr/local/var/log/velk/velk.log"),
     "log file name.")
    ("LOG_TO_STDERR", po::bool_switch(), "log to stderr. this is default in foreground mode")
    ("USER_TIMEOUT,t", po::value<int>()->default_value(600), "user session timeout (in seconds)")
    ("DOMAIN_NAME", po::value<std::string>()->default_value(autodetect),
     "Domain name of VELK relay. Autodetection is performed by FQDN.")
    ("PORT,p", po::value<std::string>()->default_value("1180"),
     "Port of VELK relay. Default value 1180")
    ("DEBUG,d", po::bool_switch(), "emit debugging information to log");
  return options;
}

po::options_description database_opt() {
  po::options_description options(line_length);
  options.add_options()
    ("DATABASE_FILE", po::value<std::string>()->default_value(default_database_file),
     "Database file");
  return options;
}

bool parse_command_line(int argc, const char* const* argv, const po::options_description& options,
                        const po::positional_options_description& positional,
                        po::variables_map& vm, const char* too_many_positional) {
  try {
    po::store(po::command_line_parser(argc, argv)
                  .options(options)
                  .positional(positional)
                  .style(po::command_line_style::unix_style)
                  .run(),
              vm);
    return true;
  } catch (po::error& e) {
    // The caller's text replaces Boost's only for too_many_positional_options_error, e.g. a second
    // database file name where the positional table takes one; every other error keeps the
    // parse_error_text message.
    const bool own_text =
        too_many_positional && dynamic_cast<po::too_many_positional_options_error*>(&e);
    std::cerr << "Unable to parse command line: "
              << (own_text ? std::string(too_many_positional) : parse_error_text(e)) << "\n";
    return false;
  }
}

bool parse_config_stream(std::istream& in, const po::options_description& options,
                         po::variables_map& vm) {
  try {
    // parse_config_file is called without allowing unregistered keys, so an unknown key throws and
    // is reported below.
    po::store(po::parse_config_file(in, options), vm);
    return true;
  } catch (po::error& e) {
    std::cerr << "Unable to parse config file: " << parse_error_text(e) << "\n";
    return false;
  }
}

std::shared_ptr<settings> settings_from(const po::variables_map& vm) {
  boost::optional<std::string> log_file;
  // LOG_TO_STDERR leaves log_file empty, so LOG_FILE is ignored even when it is set.
  if (!vm["LOG_TO_STDERR"].as<bool>()) log_file = vm["LOG_FILE"].as<std::string>();
  std::string domain_name = vm["DOMAIN_NAME"].as<std::string>();
  if (domain_name == autodetect) domain_name = get_host_name();
  return std::make_shared<settings>(vm["DATABASE_FILE"].as<std::string>(),
                                    vm["CA_CERT_FILE"].as<std::string>(),
                                    vm["USER_TIMEOUT"].as<int>(), log_file, domain_name,
                                    vm["PORT"].as<std::string>(), vm["DEBUG"].as<bool>());
}

void print_help(std::ostream& out, const po::options_description& options) {
  out << "Usage: corvane [OPTIONS]\n"
      << "Talvern VELK SOAP application.\nDATABASE_FILE defaults to " << default_database_file
      << "\n\nOptions:\n"
      << options << "\n";
}

settings_result settings_parser::read_settings() const {
  po::options_description all(line_length);
  all.add(generic_opt()).add(database_opt()).add(command_line_opt());
  po::options_description file_options(line_length);
  file_options.add(generic_opt()).add(database_opt());
  po::positional_options_description positional;
  // The first bare argument is DATABASE_FILE; a second one fails with the text passed below.
  positional.add("DATABASE_FILE", 1);

  po::variables_map vm;
  if (!parse_command_line(argc, argv, all, positional, vm,
                          "only one database file may be specified in command line"))
    return 1;

  // help is checked before version, so with both only the help is printed; neither reads the
  // configuration file.
  if (vm["help"].as<bool>()) {
    print_help(std::cout, all);
    return 0;
  }
  if (vm["version"].as<bool>()) {
    std::cout << version_text;
    return 0;
  }

  const bool no_config_file = vm["no-config-file"].as<bool>();
  const std::string config_file = vm["config-file"].as<std::string>();
  if (!no_config_file) {
    // A file that cannot be opened reads as empty: the defaults stay.
    std::ifstream in(config_file);
    // A file that opened but does not parse ends the run with 1 after its message.
    if (in && !parse_config_stream(in, file_options, vm)) return 1;
  }
  // Called once, after both sources are stored.
  po::notify(vm);

  // Built before the dump so that the dump shows the resolved domain name and whether logging goes
  // to standard error.
  std::shared_ptr<settings> config = settings_from(vm);
  if (vm["dump-config"].as<bool>()) {
    std::cerr << "Configuration file: " << (no_config_file ? "<none>" : config_file) << "\n"
              << "DB file name: " << config->database_file << "\n"
              << "Certificate file name: " << config->ca_cert_file << "\n"
              << "Users sessions timeout: " << config->user_timeout << "\n"
              << "Log file name: " << (config->log_file ? *config->log_file : "<stderr>") << "\n"
              << "Domain name: " << config->domain_name << "\n"
              << "Port: " << config->port << "\n"
              << "Debug: " << (config->debug ? "1" : "0") << "\n";
    return 0;
  }
  // The shared pointer becomes the variant's second alternative.
  return config;
}
