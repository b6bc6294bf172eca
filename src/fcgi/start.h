#ifndef VELK_FCGI_START_H
#define VELK_FCGI_START_H

// The main loop of the web programs: plain CGI (one request) or FastCGI
// responder (requests until the web server stops sending), decided at run time.

#include "fcgi/request_handler.h"

// Serves requests with `handler` until the process should end. Catches nothing:
// an exception from reading a request, from the handler or from writing leaves
// at once, without finish().
void start(request_handler& handler);

// The FastCGI branch of start(): accepts on the listening socket `listener`
// (descriptor 0, as the web server hands it over, unless told otherwise) until
// accepting fails.
void start_fcgi(request_handler& handler, int listener = 0);

#endif
