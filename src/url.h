#ifndef VELK_URL_H
#define VELK_URL_H

// Parsing and checking of absolute http/https URLs, percent-encoding, and a
// few spare helpers for relative references and query strings.

#include <cstddef>
#include <map>
#include <string>

#include <boost/optional.hpp>

// One parsed URL. An absolute URL has all four fields; a path-only one has no
// scheme, host or port (callers test `host`).
class url {
 public:
  url(const std::string& scheme, const std::string& host, const std::string& port,
      const std::string& path)
      : scheme(scheme), host(host), port(port), path(path) {}
  explicit url(const std::string& path) : path(path) {}

  boost::optional<std::string> scheme;  // "http" or "https"
  boost::optional<std::string> host;    // as written
  boost::optional<std::string> port;    // digits as written, or the scheme's default
  // Absolute: from the "/" after host or port to the end, query and fragment
  // included; "/" when nothing follows. Path-only: the whole input.
  std::string path;
};

// A parsed relative reference; query and fragment without their "?" and "#".
class relative_url {
 public:
  relative_url(const std::string& path, const boost::optional<std::string>& query,
               const boost::optional<std::string>& fragment)
      : path(path), query(query), fragment(fragment) {}

  std::string path;
  boost::optional<std::string> query;
  boost::optional<std::string> fragment;
};

// Parses an absolute http or https URL; a text without ":" is a path-only url.
// Throws std::runtime_error with a message naming the fault.
url parse_url(const std::string& text);

// The origin of an absolute URL: scheme + "://" + host + ":" + port + "/", its
// path, query and fragment ignored (the port is parse_url's, so "80" or "443"
// when the URL names none). Throws std::runtime_error: parse_url's for a text
// it refuses, and one with `no_host_message` for a text that names no host.
std::string origin_of(const std::string& url_text, const char* no_host_message);

// The longest host a URL may name, in bytes, one final "." (the DNS root) not
// counted: DNS carries no longer name.
const std::size_t max_host_length = 253;
// The longest port a URL may name, in digits: five hold every port number.
const std::size_t max_port_length = 5;

// Whether parse_url accepts the text; a refusal is logged at level 6 as
// "Incorrect URL: <message>".
bool is_valid_url(const std::string& text);

// As is_valid_url, and also false (logged alike) for a URL whose host or port is
// over max_host_length or max_port_length. For URLs whose origin is stored: a
// caller could otherwise name a new origin of kilobytes on every request, and
// no server could have one.
bool is_bounded_url(const std::string& text);

// Form encoding: space as "+", safe characters as they are, every other byte
// as "%XX" (upper-case hex).
std::string urlencode(const std::string& text);
// The reverse of urlencode; throws std::runtime_error on a truncated or
// non-hex escape.
std::string urldecode(const std::string& text);

// Appends "?parameter", or "&parameter" when the URL already holds a "?".
// The parameter is not encoded here.
std::string append_parameter(const std::string& url_text, const std::string& parameter);

// Splits path, query and fragment; throws std::runtime_error on a character
// outside the path characters.
relative_url parse_relative_url(const std::string& text);

// name -> value for "a=1&b=2" (nothing decoded; a later name wins).
std::map<std::string, std::string> parse_query_string(const std::string& text);

#endif
