#ifndef VELK_FCGI_START_H
#define VELK_FCGI_START_H

// The main loop of the web programs: plain CGI (one request) or FastCGI
// responder (requests until the web server stops sending), decided at run time.

#include "fcgi/request_handler.h"

// How long a process asked to stop with SIGTERM may still spend on the request
// in hand before it ends regardless (by SIGTERM's default action). Longer than
// the pause before an invalidCredentials answer, so that such an answer still goes out.
const unsigned stop_grace_seconds = 3;

// Serves requests with `handler` until the process should end. Catches nothing:
// an exception from reading a request, from the handler or from writing leaves
// at once, without finish().
// SIGTERM (whatever the parent left it as) or SIGUSR1 between requests ends the
// loop and calls finish(); SIGTERM during a request lets it finish when it takes
// less than stop_grace_seconds and ends the process otherwise; a second SIGTERM
// ends it at once.
void start(request_handler& handler);

// The FastCGI branch of start() on its own: initialises the library and accepts
// on the listening socket `listener` (descriptor 0, as the web server hands it
// over, unless told otherwise) until accepting fails. It adds none of start()'s
// handling of SIGTERM.
void start_fcgi(request_handler& handler, int listener = 0);

#endif
