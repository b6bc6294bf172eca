#include "fcgi/mirrane_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>

#include <boost/optional.hpp>

#include "base/exceptions.h"
#include "base/request_scope.h"
#include "base/session_id.h"
#include "cgixx/cookie.h"
#include "cgixx/header.h"
#include "log.h"
#include "url.h"

namespace {

const char relay_path[] = "/relay";
const char p3p_policy[] = "CP=\"NON COR CURa ADMa OUR NOR UNI COM NAV STA\"";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters of a host name or IPv4 address. "_" is no part of a DNS host
// name, but browsers send it (local and container names hold it), and in a
// Domain attribute it is as inert as a letter: only ";" ends an attribute, and
// only CR or LF a header line.
bool is_host_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

// The Domain attribute of the relay's cookie for an HTTP_HOST value: the host
// without its port, or "" (no attribute: a cookie for this host only) for a
// bracketed IPv6 address or no Host at all. An address has no subdomains to
// share the cookie with, and browsers refuse a Domain attribute naming one;
// IPv4 addresses keep the attribute they always had, but "[::1]" never made a
// usable one.
// None when the value is not a host name, an IPv4 address or a bracketed IPv6
// address, each with an optional port of up to five digits: the value is
// written into a header, where ";" would add cookie attributes of the
// caller's choosing and CR LF whole lines.
boost::optional<std::string> cookie_domain(const std::string& http_host) {
  std::string domain;
  std::size_t end = 0;
  if (!http_host.empty() && http_host[0] == '[') {
    end = http_host.find(']');
    if (end == std::string::npos) return boost::none;
    const std::string address = http_host.substr(1, end - 1);
    in6_addr parsed;
    if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return boost::none;
    ++end;
  } else {
    end = std::min(http_host.find(':'), http_host.size());
    domain = http_host.substr(0, end);
    if (!std::all_of(domain.begin(), domain.end(), is_host_character)) return boost::none;
    if (domain.empty() && end < http_host.size()) return boost::none;
  }
  if (end < http_host.size()) {
    const std::string port = http_host.substr(end + 1);
    if (http_host[end] != ':' || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), is_digit))
      return boost::none;
  }
  return domain;
}

// Fills `response` for one GET request. Throws what it does not answer itself;
// an unknown or expired session is an answer, not a failure.
void handle_relay(cgixx::cgi& request, cgixx::header& response, ae_context& ae) {
  std::string script_name;
  request.getheader(cgixx::SCRIPT_NAME, script_name);
  if (script_name != relay_path) {
    response.setstatus(404, std::string());
    return;
  }
  if (!request.exists("url")) {
    response.setstatus(400, std::string());
    return;
  }
  std::string return_url;
  request.get("url", return_url);
  // Bounded before anything is read or written: each new origin a logged-in
  // browser names becomes a domain session that is kept for good.
  if (!is_bounded_url(return_url)) {
    response.setstatus(400, std::string());
    return;
  }
  // Refused like a malformed URL: a Host no browser sends is a forged one (or
  // a front server that passes anything), and a login that silently lost its
  // cookie's domain would hide that.
  std::string http_host;
  request.getheader(cgixx::HTTP_HOST, http_host);
  const boost::optional<std::string> domain = cookie_domain(http_host);
  if (!domain) {
    log(LEVEL_INFO, boost::format("Invalid Host header: %1%") % http_host);
    response.setstatus(400, std::string());
    return;
  }
  response.setheader("P3P", p3p_policy);

  // Opened on every request that got this far, whichever branch follows, so a
  // broken database shows on every such request.
  const std::string empty;
  request_scope scope(ae.database_file, ae.storage, empty, ae.domain_name, empty, ae.kept, ae.clock);
  ::context& ctx = scope.ctx();

  if (request.exists("token")) {
    std::string token;
    request.get("token", token);
    try {
      verify_session(ctx, token, false);
      if (request.cookieexists("sid")) {
        // Whatever the old cookie names goes: the browser holds one session at a time.
        std::string previous;
        request.getcookie("sid", previous);
        close_session(ctx, previous);
      }
      cgixx::cookie sid("sid", token);
      sid.setdomain(*domain);
      sid.setexpire("1Y", static_cast<std::time_t>(ctx.clock.now()));
      sid.setpath(relay_path);
      response.addcookie(sid);
    } catch (const no_such_session&) {
      // An unknown token leaves the browser's cookie alone.
    }
    response.redirect(return_url);
    return;
  }

  if (request.cookieexists("sid")) {
    std::string session_id;
    request.getcookie("sid", session_id);
    try {
      // local: the cookie is the relay's own and is never taken as a domain session id.
      verify_session(ctx, session_id, true);
      const std::string origin = origin_of(return_url, "Absolute path is required in url request");
      const std::string domain_session_id = get_or_create_domain_session_id(ctx, session_id, origin);
      response.redirect(append_parameter(return_url, "velksid=" + urlencode(domain_session_id)));
      return;
    } catch (const no_such_session&) {
      // Answered like a browser without a cookie.
    } catch (const too_many_domain_sessions& e) {
      // Refused like a host too long to store: the caller's request, not the
      // relay, is at fault, and nothing was written.
      log(LEVEL_INFO, boost::format("Origin refused: %1%") % e.what());
      response.setstatus(400, std::string());
      return;
    }
  }

  response.redirect(append_parameter(return_url, "velksid=none"));
}

}  // namespace

mirrane_protocol::~mirrane_protocol() {}

std::string mirrane_protocol::handle(cgixx::cgi& request) {
  // The response's Date and the cookie's expiry come from the same clock as the sessions.
  cgixx::header response(static_cast<std::time_t>(context->clock.now()));
  response.settype("text/plain; charset=utf-8");
  response.setstatus(500, std::string());
  try {
    if (request.getmethod() != cgixx::GET) {
      log(LEVEL_ERROR, "Not supported HTTP method");
    } else {
      handle_relay(request, response, *context);
    }
  } catch (const std::runtime_error& e) {
    log(LEVEL_ERROR, boost::format("runtime error: std::runtime_error \"%1%\"") % e.what());
  } catch (const std::exception& e) {
    log(LEVEL_ERROR, boost::format("internal error: std::exception \"%1%\"") % e.what());
  } catch (...) {
    log(LEVEL_ERROR, "internal error");
  }
  log(LEVEL_INFO, "process action finished");
  response.setlength(0);
  return response.get();
}
