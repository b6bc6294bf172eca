#ifndef VELK_MIGRATE_OPTIONS_H
#define VELK_MIGRATE_OPTIONS_H

// Command line of tressik and the context a migration run works in. tressik
// has no configuration file: everything comes from the arguments.

#include <iosfwd>
#include <memory>
#include <string>

#include <boost/format.hpp>
#include <boost/program_options.hpp>
#include <boost/variant.hpp>

// The parsed command line, shared for the whole run.
struct mig_options {
  mig_options(const std::string& app_from_cert, const std::string& app_to_cert,
              const std::string& velk_from_url, const std::string& velk_to_url,
              const std::string& mode, const std::string& mapfile, bool cleanup, bool verbose);

  std::string app_from_cert;  // PEM file: source application's private key and certificate
  std::string app_to_cert;    // the same for the target application
  std::string velk_from_url;  // source service instance
  std::string velk_to_url;    // target service instance
  std::string mode;           // "check", "map" or "auto"
  std::string mapfile;        // login map file; empty when not given
  bool cleanup;               // unregister the source application at the end
  bool verbose;               // progress lines on standard error
};

using mig_options_ptr = std::shared_ptr<mig_options>;

// The run's context: the options plus the two certificate texts and the
// application ids they name. The constructor leaves the texts empty; load()
// fills them.
struct mig_context {
  explicit mig_context(const mig_options& options);

  // Reads both certificate files and extracts their application ids, writing
  // progress lines when verbose. Throws no_cert_file (migrate/map.h) when a
  // file cannot be read, and std::runtime_error when a text names no
  // application.
  void load();

  const mig_options& options;
  std::string from_certificate;
  std::string from_app_id;
  std::string to_certificate;
  std::string to_app_id;
};

// Either the exit code with which tressik ends at once, or the parsed options.
using mig_read_result = boost::variant<int, mig_options_ptr>;

class mig_options_parser {
 public:
  mig_options_parser(int argc, const char* const* argv);

  // Parses and checks the arguments. Help goes to standard output (exit code
  // 0); parse errors and refused combinations go to standard error (exit
  // code 10).
  mig_read_result read_options() const;

 private:
  int argc_;
  const char* const* argv_;
};

// Writes the usage text followed by the option group.
void print_mig_help(std::ostream& out, const boost::program_options::options_description& options);

// Whether tressik may call a service at this URL: "https://" with a host (a
// name, an IPv4 address or a bracketed IPv6 address), an optional ":port" and
// any path; or "http://" to this machine only (localhost, 127.0.0.0/8, [::1]).
bool is_service_url(const std::string& text);

// True when the options may be used; otherwise writes the first violation as
// one line on standard error and returns false.
bool check_arg_syntax(const boost::program_options::variables_map& vm);

// Progress output: the text and "\n" on standard error when verbose, nothing
// otherwise.
void log_v(const mig_options& options, const std::string& text);
void log_v(const mig_options& options, const boost::format& message);

#endif
