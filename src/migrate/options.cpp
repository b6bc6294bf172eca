/*
 * Turns argv into either a shared mig_options or an exit code. read_options parses with
 * boost::program_options, taking the mode from the one bare word, and answers --help before any
 * check. check_arg_syntax then refuses missing options, unusable URLs and mode, map or cleanup
 * mismatches. is_service_url decides which URLs pass, and log_v is the verbose-only progress
 * output that the whole run uses.
 */
#include "migrate/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <iostream>

#include "settings.h"

namespace po = boost::program_options;

mig_options::mig_options(const std::string& app_from_cert, const std::string& app_to_cert,
                         const std::string& velk_from_url, const std::string& velk_to_url,
                         const std::string& mode, const std::string& mapfile, bool cleanup,
                         bool verbose)
    : app_from_cert(app_from_cert),
      app_to_cert(app_to_cert),
      velk_from_url(velk_from_url),
      velk_to_url(velk_to_url),
      mode(mode),
      mapfile(mapfile),
      cleanup(cleanup),
      verbose(verbose) {}

// Only a reference is kept, so the mig_options must outlive the context; in run, the shared
// pointer holding them lives until the end.
mig_context::mig_context(const mig_options& options) : options(options) {}

// Nothing is parsed until read_options, so argv must stay valid until then.
mig_options_parser::mig_options_parser(int argc, const char* const* argv)
    : argc_(argc), argv_(argv) {}

namespace {

// No defaults anywhere: a switch is on only when named, a text only when given.
po::options_description make_options() {
  // The empty caption and the 80-column width shape the option listing that print_mig_help writes.
  po::options_description options("", 80);
  // Entries without po::value take no argument, and vm.count tells whether they were named. The
  // letters after a comma add the short forms -c, -h and -v.
  options.add_options()
      ("mode", po::value<std::string>(), "migration mode: check, map or auto")
      ("app-from-cert", po::value<std::string>(), "source application certificate filename")
      ("app-to-cert", po::value<std::string>(), "target application certificate filename")
      ("velk-from-url", po::value<std::string>(), "source VELKd instance URL")
      ("velk-to-url", po::value<std::string>(), "target VELKd instance URL")
      ("mapfile", po::value<std::string>(),
       "file with logins mapping (resolving duplicate login conflicts)")
      ("cleanup,c", "unregister the source application at the end (its users stay on the source)")
      ("help,h", "print help")
      ("verbose,v", "print diagnostic information to STDERR");
  return options;
}

std::string text_of(const po::variables_map& vm, const char* name) {
  // An option that was not given reads as an empty string, so callers cannot tell it from an empty
  // one.
  return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

// Ranges rather than isalpha keep the locale from widening the set. The host scan stops at ':',
// '@' or any other character.
bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool is_service_url(const std::string& text) {
  const std::string::size_type separator = text.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = text.substr(0, separator);
  const std::string::size_type start = separator + 3;
  std::string::size_type end = text.find('/', start);
  if (end == std::string::npos) end = text.size();
  // Host and port only: no user information, nothing a reader of the URL could
  // take for another host than the one the engine connects to.
  std::string host;
  std::string::size_type pos = start;
  if (pos < end && text[pos] == '[') {
    const std::string::size_type close = text.find(']', pos);
    if (close == std::string::npos || close > end) return false;
    host = text.substr(pos + 1, close - pos - 1);
    in6_addr v6;
    // A bracketed name or IPv4 address fails here.
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    pos = close + 1;
  } else {
    while (pos < end && is_host_character(text[pos])) ++pos;
    host = text.substr(start, pos - start);
  }
  if (host.empty()) return false;
  if (pos < end) {
    // Whatever follows the host must be ':' and one or more digits, so "host:" and "user@host"
    // fail.
    if (text[pos] != ':' || pos + 1 == end) return false;
    for (++pos; pos < end; ++pos)
      if (text[pos] < '0' || text[pos] > '9') return false;
  }
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(host);
}

mig_read_result mig_options_parser::read_options() const {
  po::options_description options = make_options();
  po::positional_options_description positional;
  // The first bare word becomes the mode. Only one is allowed, so a second bare word makes the
  // parse fail with exit code 10.
  positional.add("mode", 1);

  po::variables_map vm;
  bool parsed = false;
  try {
    parsed = parse_command_line(argc_, argv_, options, positional, vm);
  } catch (...) {
    std::cerr << "unexpected exception parsing command-line options" << std::endl;
    return 10;
  }
  if (!parsed) {
    print_mig_help(std::cout, options);
    return 10;
  }
  po::notify(vm);

  // Before any check, so that help works without the required options.
  if (vm.count("help")) {
    print_mig_help(std::cout, options);
    return 0;
  }
  if (!check_arg_syntax(vm)) return 10;

  return std::make_shared<mig_options>(
      text_of(vm, "app-from-cert"), text_of(vm, "app-to-cert"), text_of(vm, "velk-from-url"),
      text_of(vm, "velk-to-url"), text_of(vm, "mode"), text_of(vm, "mapfile"),
      vm.count("cleanup") > 0, vm.count("verbose") > 0);
}

namespace {

// What the option list cannot say; lines within 80 columns.
const char kModesAndFiles[] =
    "Modes:\n"
    "  check  report conflicts, change nothing: a login the target service has\n"
    "         under another application is written as\n"
    "         \"CONFLICT: login(source id>target id)\"; exit code 1 if there is one.\n"
    "         A login the target application itself has is no conflict.\n"
    "  auto   create every user of the source application on the target\n"
    "         application with its id and password hash. A login another\n"
    "         application has is renamed (bob1, bob2, ..., agent7_1 after a digit)\n"
    "         and written as \"MANGLED(login:id): new login\"; a user of the target\n"
    "         application with the same login and another id is deleted and\n"
    "         replaced. A user whose id the target has already (moved by an\n"
    "         earlier run) stops the run with exit code 1.\n"
    "  map    as auto, the logins renamed by the map file first.\n"
    "\n"
    "Map file (map, check): one pair per line, \"old-login new-login\", the two\n"
    "separated by spaces (not tabs); a word without a partner on its line is\n"
    "ignored. Each old login must be a login of the source application's users.\n"
    "\n"
    "Certificate files: the application's private key and certificate in PEM,\n"
    "as registerApplication returns them. Each application must be known to its\n"
    "service. A certificate the service cannot verify makes tressik an anonymous\n"
    "caller, to whom the source lists no users.\n"
    "\n"
    "URLs: https://, or http:// to this machine (localhost, 127.0.0.0/8, [::1]).\n"
    "An https server must present a certificate that verifies against the\n"
    "authorities OpenSSL trusts (SSL_CERT_FILE or SSL_CERT_DIR name others, such\n"
    "as a self-signed server certificate) and names the URL's host.\n";

}  // namespace

// Help from a failed parse and help from --help both arrive here, and both go to standard output.
void print_mig_help(std::ostream& out, const po::options_description& options) {
  out << "Talvern VELK users migration utility." << std::endl
      << std::endl
      << "Usage: tressik (check|map|auto) --app-from-cert=<filename> --app-to-cert=<filename> \\"
      << std::endl
      << "\t--velk-from-url=<URL> --velk-to-url=<URL> [--cleanup] [--verbose] "
         "[--mapfile=<filename>]"
      << std::endl
      << std::endl
      << "Options:" << std::endl
      << options << std::endl
      << kModesAndFiles << std::endl;
}

// Only the first failing test is reported. The certificate options are checked by presence alone,
// so an empty --app-from-cert= passes here; load_file then refuses the empty path and main exits
// with 10.
bool check_arg_syntax(const po::variables_map& vm) {
  const char* error = nullptr;
  const std::string mode = text_of(vm, "mode");
  const std::string mapfile = text_of(vm, "mapfile");
  // A service URL tressik may not use counts as none: an empty one (an unset
  // shell variable) or a path the engine would take for standard input and
  // output, and plain http beyond this machine, which would carry every user's
  // password hash in clear.
  if (!vm.count("app-from-cert") || !vm.count("app-to-cert") ||
      !is_service_url(text_of(vm, "velk-from-url")) || !is_service_url(text_of(vm, "velk-to-url")) ||
      !vm.count("mode"))
    error = "One or more required arguments missed";
  else if (mode != "check" && mode != "map" && mode != "auto")
    error = "Unknown mode. Use one of: 'check', 'map', 'auto";
  else if (mode == "auto" && !mapfile.empty())
    error = "Mapfile is not acceptable for 'auto' mode";
  else if (mode == "map" && mapfile.empty())
    error = "Mapfile is required for 'map' mode";
  else if (mode == "check" && vm.count("cleanup"))
    error = "Cleanup is not acceptable for 'check' mode";

  if (!error) return true;
  std::cerr << error << std::endl;
  return false;
}

// Callers pass texts such as "done\n", which this prints as "done" followed by an empty line.
void log_v(const mig_options& options, const std::string& text) {
  if (options.verbose) std::cerr << text << "\n";
}

// The format arguments are already bound by the caller, so a quiet run skips only rendering the
// string.
void log_v(const mig_options& options, const boost::format& message) {
  if (options.verbose) log_v(options, message.str());
}
