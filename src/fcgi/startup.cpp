/*
 * Wraps each web program's start-up: run_guarded parses the settings, stops early on a help,
 * version or error code, refuses an effective root user, installs the logger and calls the
 * program's serve callback. run_web_program turns any exception escaping those steps into a
 * message on standard error and internal_error_status.
 */
#include "fcgi/startup.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <boost/variant.hpp>

#include "log.h"
#include "settings.h"

namespace {

std::unique_ptr<Log> make_logger(const settings& config) {
  std::unique_ptr<Log> logger;
  if (config.log_file)
    logger.reset(new FileLog(*config.log_file));
  else
    logger.reset(new StderrLog());
  logger->set_level(config.debug ? LEVEL_DEBUG : LEVEL_INFO);
  return logger;
}

int run_guarded(int argc, char* argv[], const std::function<void(const settings&)>& serve) {
  settings_parser parser(argc, argv);
  auto result = parser.read_settings();
  // read_settings yields either an exit code or the parsed settings; a code ends start-up before
  // the root check.
  if (const int* code = boost::get<int>(&result)) return *code;
  std::shared_ptr<settings> config = boost::get<std::shared_ptr<settings>>(result);

  // After the options, so that help and version work for the super-user too.
  if (geteuid() == 0) {
    std::fputs("Refusing to run as root.\n", stderr);
    return 1;
  }
  set_logger(make_logger(*config));
  serve(*config);
  return 0;
}

}  // namespace

int run_web_program(int argc, char* argv[], const std::function<void(const settings&)>& serve) {
  try {
    return run_guarded(argc, argv, serve);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Internal error: std::exception \"%s\"\n", e.what());
  } catch (...) {
    std::fputs("Internal error\n", stderr);
  }
  return internal_error_status;
}
