#ifndef VELK_CGIXX_HEADER_H
#define VELK_CGIXX_HEADER_H

// The header block of one CGI response.

#include <ctime>
#include <memory>
#include <string>

namespace cgixx {

class cookie;
class header_impl;

// Starts with content type "text/html", no status, no length. get() renders,
// each line ending in CR LF: override line, Status, Location, Content-type,
// Date (always), Expires, Content-length, further lines in the order added,
// then the empty line.
class header {
 public:
  // `now` is the time of the response: its Date line, and what relative
  // expiries count from. It comes from the caller's clock (the request's
  // context's); nothing here reads the time.
  explicit header(std::time_t now);
  ~header();
  header(const header&) = delete;
  header& operator=(const header&) = delete;

  std::string get() const;
  // Codes outside 200..599 become 500; an empty reason is looked up ("Unknown"
  // for a code without one).
  void setstatus(unsigned int code, const std::string& reason);
  // 0 writes no length line.
  void setlength(unsigned int length);
  // "" writes no type line.
  void settype(const std::string& type);
  // A raw line written before everything else.
  void override(const std::string& line);
  // Adds the further line "name: value".
  void setheader(const std::string& name, const std::string& value);
  // "302 Found" to `url`, without a content type.
  void redirect(const std::string& url);
  // Adds the cookie's "Set-Cookie: " line.
  void addcookie(const cookie& c);
  // Expires from a relative period such as "1Y" or "-1D", counted from the
  // header's `now`; 0 when computed, 1 when the period was kept as the text unchanged.
  int setexpire(const std::string& period);

 private:
  std::unique_ptr<header_impl> impl;
};

}  // namespace cgixx

#endif
