#ifndef VELK_SETTINGS_H
#define VELK_SETTINGS_H

// Configuration of the web programs: one option table read from the command
// line and from a KEY=value file, turned into one settings record.

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <boost/optional.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>
#include <boost/variant.hpp>

// The effective configuration, made once at start-up.
class settings {
 public:
  settings(const std::string& database_file, const std::string& ca_cert_file, int user_timeout,
           const boost::optional<std::string>& log_file, const std::string& domain_name,
           const std::string& port, bool debug)
      : database_file(database_file),
        ca_cert_file(ca_cert_file),
        user_timeout(user_timeout),
        debug(debug),
        log_file(log_file),
        domain_name(domain_name),
        port(port) {}

  std::string database_file;
  std::string ca_cert_file;
  int user_timeout;  // seconds
  bool debug;
  boost::optional<std::string> log_file;  // absent: log to standard error
  std::string domain_name;                // "<autodetect>" already resolved
  std::string port;
};

// Either the exit code the program ends with at once (0 after help, version
// or dump-config; 1 after a parse error whose message is already printed),
// or the settings.
typedef boost::variant<int, std::shared_ptr<settings>> settings_result;

// Where the programs look for their configuration and their database unless
// told otherwise.
extern const char default_config_file[];
extern const char default_database_file[];

// The general options, valid on the command line and in the configuration file:
// CA_CERT_FILE, LOG_FILE, LOG_TO_STDERR, USER_TIMEOUT, DOMAIN_NAME, PORT, DEBUG.
boost::program_options::options_description generic_opt();

// The DATABASE_FILE option (default "/usr/local/var/lib/velk/velk.db").
boost::program_options::options_description database_opt();

// The message of a command-line or configuration-file error. Boost replaces
// each "%name%" placeholder in its message until none is left, so a value that
// holds a placeholder itself (an argument "%value%", say) would never finish;
// in such values '%' is shown as '?'.
std::string parse_error_text(boost::program_options::error& error);

// Parses a command line (unix style) into `vm`. A parse error is written to
// standard error as "Unable to parse command line: " + its message, or, for too
// many positional arguments, with `too_many_positional` in place of the message
// when one is given; the result is then false. Other failures pass out.
bool parse_command_line(int argc, const char* const* argv,
                        const boost::program_options::options_description& options,
                        const boost::program_options::positional_options_description& positional,
                        boost::program_options::variables_map& vm,
                        const char* too_many_positional = nullptr);

// Reads a configuration file's stream into `vm` (a stream that failed to open
// reads as an empty file). A parse error is written to standard error as
// "Unable to parse config file: " + its message; the result is then false.
bool parse_config_stream(std::istream& in,
                         const boost::program_options::options_description& options,
                         boost::program_options::variables_map& vm);

// The settings the keys of generic_opt() and database_opt() in `vm` give:
// no log file when LOG_TO_STDERR is on, and DOMAIN_NAME "<autodetect>"
// replaced by the host's name (get_host_name's system_error passes out).
std::shared_ptr<settings> settings_from(const boost::program_options::variables_map& vm);

// The usage text followed by the given options.
void print_help(std::ostream& out, const boost::program_options::options_description& options);

class settings_parser {
 public:
  settings_parser() : argc(0), argv(nullptr) {}
  settings_parser(int argc, char** argv) : argc(argc), argv(argv) {}
  virtual ~settings_parser() {}

  // Reads the command line, then (unless --no-config-file) the configuration
  // file; the command line wins over the file, the file over the defaults.
  // Writes help and version to standard output, the dump and errors to
  // standard error. May throw system_error while resolving DOMAIN_NAME.
  settings_result read_settings() const;

 protected:
  int argc;
  char** argv;
};

#endif
