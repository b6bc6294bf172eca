#ifndef VELK_CGIXX_COOKIE_H
#define VELK_CGIXX_COOKIE_H

// One "Set-Cookie: " line of a CGI response.

#include <ctime>
#include <memory>
#include <string>

namespace cgixx {

class cgi;
class cookie_impl;

class cookie {
 public:
  // No expiry, path or domain; not secure.
  cookie(const std::string& name, const std::string& value);
  // Domain from the request's SERVER_NAME, path from its SCRIPT_NAME.
  cookie(const cgi& request, const std::string& name, const std::string& value);
  // Copies are deep: each cookie owns its own fields.
  cookie(const cookie& other);
  cookie& operator=(const cookie& other);
  ~cookie();

  void setvalue(const std::string& value);
  void setdomain(const std::string& domain);
  void setpath(const std::string& path);
  void setsecure(bool secure);
  // As header::setexpire, on the cookie's expiry, counted from `now` (the
  // caller's clock: nothing here reads the time).
  int setexpire(const std::string& period, std::time_t now);

  // Name and value as given (not encoded).
  const std::string& getname() const;
  const std::string& getvalue() const;

  // "Set-Cookie: name=value" (both percent-encoded), then "; expires=",
  // "; path=", "; domain=" for each field that is set and "; secure"; no CR LF.
  std::string get() const;

 private:
  std::unique_ptr<cookie_impl> impl;
};

}  // namespace cgixx

#endif
