// olmarde's command line and its reading of the service's configuration file,
// on arbitrary input.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "admin/admin_options.h"
#include "fuzz_support.h"
#include "log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

// Input: configuration file text NUL argument NUL argument ...
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = fuzz::split(data, size, 32);
  fuzz::arguments command_line("olmarde",
                               std::vector<std::string>(fields.begin() + 1, fields.end()));
  admin_options_result options =
      admin_options_parser(command_line.argc(), command_line.argv()).read_options();
  if (const int* code = boost::get<int>(&options)) {
    if (*code != 0 && *code != 10) std::abort();
  }

  // Only the configuration file is read here: the path is always ours.
  const std::string path = fuzz::scratch_dir() + "/velk.conf";
  fuzz::write_file(path, fields[0]);
  try {
    settings_result result = admin_velk_parser(0, nullptr).read_settings(path);
    if (const int* code = boost::get<int>(&result)) {
      if (*code != 1) std::abort();
    }
  } catch (const system_error&) {
    // The host name could not be read; documented.
  }
  return 0;
}
