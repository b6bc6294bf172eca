// The web programs' settings parser on an arbitrary command line and an
// arbitrary configuration file.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "fuzz_support.h"
#include "log.h"
#include "settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

// Input: configuration file text NUL argument NUL argument ... The parser is
// told where the file is, or to read none when the input's first byte is odd;
// an argument naming another file is then refused as a second occurrence,
// so nothing outside the scratch directory is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = fuzz::split(data, size, 32);
  std::vector<std::string> args;
  if (size > 0 && data[0] % 2 == 1) {
    args.push_back("--no-config-file");
  } else {
    const std::string path = fuzz::scratch_dir() + "/velk.conf";
    fuzz::write_file(path, fields[0]);
    args.push_back("--config-file=" + path);
  }
  args.insert(args.end(), fields.begin() + 1, fields.end());
  fuzz::arguments command_line("corvane", args);

  try {
    settings_result result = settings_parser(command_line.argc(), command_line.argv()).read_settings();
    if (const int* code = boost::get<int>(&result)) {
      if (*code != 0 && *code != 1) std::abort();
    } else if (!boost::get<std::shared_ptr<settings>>(result)) {
      std::abort();
    }
  } catch (const system_error&) {
    // The host name could not be read; documented.
  }
  return 0;
}
