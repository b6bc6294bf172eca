// URL parsing, form encoding, relative references and query strings on
// arbitrary text, with the invariants each result must keep.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "url.h"

namespace {

// An empty text is not all digits, so an empty port fails the check below.
bool all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void check_absolute(const std::string& text) {
  bool parsed = false;
  try {
    const url result = parse_url(text);
    parsed = true;
    // Without a host, the whole text must come back as the path. With one, the scheme and port
    // must be present, the host non-empty, the port all digits and the path starting with '/'.
    if (!result.host) {
      if (result.path != text) std::abort();
    } else if (!result.scheme || !result.port || result.host->empty() ||
               !all_digits(*result.port) || result.path.empty() || result.path[0] != '/') {
      std::abort();
    }
  } catch (const std::runtime_error&) {
  }
  // is_valid_url must agree with whether parse_url threw.
  if (is_valid_url(text) != parsed) std::abort();
}

void check_relative(const std::string& text) {
  try {
    const relative_url result = parse_relative_url(text);
    // Putting path, "?query" and "#fragment" back together must give exactly the input.
    std::string joined = result.path;
    if (result.query) joined += "?" + *result.query;
    if (result.fragment) joined += "#" + *result.fragment;
    if (joined != text) std::abort();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_absolute(text);
  check_relative(text);
  // Encoding and then decoding must give back any byte string.
  if (urldecode(urlencode(text)) != text) std::abort();
  try {
    // Raw input may be malformed, so urldecode throwing runtime_error here is accepted.
    urldecode(text);
  } catch (const std::runtime_error&) {
  }
  // These two results are not checked; only crashes and sanitizer reports count.
  parse_query_string(text);
  append_parameter(text, "a=1");
  return 0;
}
