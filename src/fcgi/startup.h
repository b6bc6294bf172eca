#ifndef VELK_FCGI_STARTUP_H
#define VELK_FCGI_STARTUP_H

// The start-up both web programs (corvane, mirrane) share around their own
// steps, and the last place an escaping exception becomes an exit status.

#include <functional>

class settings;

// Exit status of a start-up cut short by an exception.
const int internal_error_status = 255;

// In this order: reads the settings from the command line and the
// configuration file (a help, version or dump request or a parse error returns
// its code at once); refuses to run as the super-user ("Refusing to run as
// root.\n" on standard error, 1); installs the configured logger (FileLog on
// LOG_FILE, else StderrLog; level 7 with DEBUG, else 6); then runs `serve` with
// the settings, which stay alive until it returns. Returns 0 after `serve`.
// Any exception, from reading the settings on, is written to standard error as
// "Internal error: std::exception \"<what>\"\n" (or "Internal error\n" for one
// not derived from std::exception) and gives internal_error_status.
int run_web_program(int argc, char* argv[], const std::function<void(const settings&)>& serve);

#endif
