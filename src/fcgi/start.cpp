#include "fcgi/start.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <fcgiapp.h>
#include <fcgio.h>

#include "log.h"

namespace {

// Points the three standard stream objects at one request's streams and gives
// them their previous buffers back on destruction, also when an exception
// leaves the request; so they never outlive the buffers they use.
class request_streams {
 public:
  explicit request_streams(FCGX_Request& request)
      : in_buf(request.in), out_buf(request.out), err_buf(request.err),
        saved_in(std::cin.rdbuf(&in_buf)),
        saved_out(std::cout.rdbuf(&out_buf)),
        saved_err(std::cerr.rdbuf(&err_buf)) {}
  ~request_streams() {
    std::cin.rdbuf(saved_in);
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
  }
  request_streams(const request_streams&) = delete;
  request_streams& operator=(const request_streams&) = delete;

 private:
  fcgi_streambuf in_buf;
  fcgi_streambuf out_buf;
  fcgi_streambuf err_buf;
  std::streambuf* saved_in;
  std::streambuf* saved_out;
  std::streambuf* saved_err;
};

// Releases an accepted request that an exception abandons: its memory is freed
// and its connection closed without a response. A request that was answered is
// completed by the next accept instead.
class pending_request {
 public:
  explicit pending_request(FCGX_Request& request) : request(request) {}
  ~pending_request() {
    if (!answered) FCGX_Free(&request, 1);
  }
  pending_request(const pending_request&) = delete;
  pending_request& operator=(const pending_request&) = delete;
  bool answered = false;

 private:
  FCGX_Request& request;
};

void write_response(const std::string& response) {
  std::cout << response;
  std::cout.flush();
}

// Lets the next accept close an answered request's connection at once. By
// default the library half-closes it and waits for the web server to close
// its end, so that input still unread cannot reset the connection; under load
// that wait on the server took longer than the request itself. With the rest
// of the input read here nothing is left unread, and there is nothing to wait for.
void close_without_waiting(FCGX_Request& request) {
  char rest[4096];
  while (FCGX_GetStr(rest, sizeof rest, request.in) > 0) {
  }
  FCGX_Detach(&request);
}

// SIGTERM asks the process to stop; it must end within stop_grace_seconds
// whatever it is computing. The FastCGI library's own handler only notes the
// stop and lets the process carry on until the next accept, which a long
// computation may postpone indefinitely; a disposition inherited from the
// parent (ignored, or blocked) would not even do that. So: the same graceful
// note (an idle responder leaves its accept loop and finishes at once), an
// alarm that ends a busy one, and default action for a second SIGTERM.
void end_as_terminated(int) {
  signal(SIGTERM, SIG_DFL);
  raise(SIGTERM);
}

void stop_requested(int) {
  FCGX_ShutdownPending();
  signal(SIGTERM, SIG_DFL);
  alarm(stop_grace_seconds);
}

void stop_promptly_on_sigterm() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = end_as_terminated;
  sigaction(SIGALRM, &action, nullptr);
  // No SA_RESTART: a blocking accept must return so that the loop can end.
  action.sa_handler = stop_requested;
  sigaction(SIGTERM, &action, nullptr);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

// The FastCGI accept loop, on a library already initialised.
void serve_fastcgi(request_handler& handler, int listener) {
  FCGX_Request request;
  FCGX_InitRequest(&request, listener, 0);

  handler.init();
  while (FCGX_Accept_r(&request) == 0) {
    pending_request pending(request);  // outlives the stream buffers, which flush into it
    request_streams streams(request);
    log(LEVEL_DEBUG, "Start handle FastCGI request");
    std::string response;
    {
      cgixx::cgi cgi_request(request.envp, handler.body_limit());
      response = handler.handle(cgi_request);
    }
    log(LEVEL_DEBUG, "Finish handle FastCGI request");
    write_response(response);
    close_without_waiting(request);
    pending.answered = true;
  }
  handler.finish();
}

}  // namespace

void start(request_handler& handler) {
  // The library's initialisation installs its own signal handlers: ours come after.
  FCGX_Init();
  stop_promptly_on_sigterm();
  if (FCGX_IsCGI()) {
    log(LEVEL_DEBUG, "Start as CGI");
    handler.init();
    {
      cgixx::cgi request(nullptr, handler.body_limit());
      write_response(handler.handle(request));
    }
    handler.finish();
    log(LEVEL_DEBUG, "Finish CGI process");
    return;
  }
  log(LEVEL_DEBUG, "Start as FastCGI");
  serve_fastcgi(handler, 0);
  log(LEVEL_DEBUG, "Finish FastCGI process");
}

void start_fcgi(request_handler& handler, int listener) {
  FCGX_Init();
  serve_fastcgi(handler, listener);
}
