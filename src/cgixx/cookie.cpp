/*
 * Stores a cookie's fields in a cookie_impl owned through a unique_ptr; the setters write the
 * fields and get() renders the Set-Cookie line from them. Only the name and value pass through
 * text2cgi; expiry, path and domain are written as stored. The expiry text comes from
 * relative_expiry, so it is either a formatted date or, when the period cannot be read, the period
 * text itself.
 */
#include "cgixx/cookie.h"

#include "cgixx/cgi.h"
#include "cgixx/http_date.h"

namespace cgixx {

class cookie_impl {
 public:
  std::string name;
  std::string value;
  std::string expires;
  std::string path;
  std::string domain;
  bool secure = false;
};

cookie::cookie(const std::string& name, const std::string& value)
    : impl(std::make_unique<cookie_impl>()) {
  impl->name = name;
  impl->value = value;
}

cookie::cookie(const cgi& request, const std::string& name, const std::string& value)
    : cookie(name, value) {
  // getheader cannot fail for these two known variables; if one is unset, the field stays empty
  // and get() leaves that attribute out.
  request.getheader(SERVER_NAME, impl->domain);
  request.getheader(SCRIPT_NAME, impl->path);
}

// The copy gets a new impl holding copies of the fields, so it shares nothing with `other`.
cookie::cookie(const cookie& other) : impl(std::make_unique<cookie_impl>(*other.impl)) {}

cookie& cookie::operator=(const cookie& other) {
  if (this != &other) *impl = *other.impl;
  return *this;
}

cookie::~cookie() = default;

void cookie::setvalue(const std::string& value) { impl->value = value; }
void cookie::setdomain(const std::string& domain) { impl->domain = domain; }
void cookie::setpath(const std::string& path) { impl->path = path; }
void cookie::setsecure(bool secure) { impl->secure = secure; }
int cookie::setexpire(const std::string& period, std::time_t now) {
  return relative_expiry(period, impl->expires, now);
}

const std::string& cookie::getname() const { return impl->name; }
const std::string& cookie::getvalue() const { return impl->value; }

std::string cookie::get() const {
  std::string out = "Set-Cookie: " + text2cgi(impl->name) + "=" + text2cgi(impl->value);
  if (!impl->expires.empty()) out += "; expires=" + impl->expires;
  if (!impl->path.empty()) out += "; path=" + impl->path;
  if (!impl->domain.empty()) out += "; domain=" + impl->domain;
  if (impl->secure) out += "; secure";
  return out;
}

}  // namespace cgixx
