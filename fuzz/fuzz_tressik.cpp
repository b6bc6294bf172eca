// tressik's command line and its login map file, on arbitrary input.

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/variant/get.hpp>

#include "fuzz_support.h"
#include "migrate/map.h"
#include "migrate/options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

// Input: map file text NUL argument NUL argument ...
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most 32 fields: the map file text, then up to 31 arguments for the command line.
  std::vector<std::string> fields = fuzz::split(data, size, 32);
  fuzz::arguments command_line("tressik",
                               std::vector<std::string>(fields.begin() + 1, fields.end()));
  mig_read_result result = mig_options_parser(command_line.argc(), command_line.argv()).read_options();
  // The parser yields either an exit code or the options. Only codes 0 and 10 are accepted; parsed
  // options must carry one of the three modes.
  if (const int* code = boost::get<int>(&result)) {
    if (*code != 0 && *code != 10) std::abort();
  } else {
    const mig_options& options = *boost::get<mig_options_ptr>(result);
    if (options.mode != "check" && options.mode != "map" && options.mode != "auto") std::abort();
  }

  const std::string path = fuzz::scratch_dir() + "/logins.map";
  fuzz::write_file(path, fields[0]);
  user_map_list pairs;
  // Any text must load, and load_map_from_file returning false aborts.
  if (!load_map_from_file(path, pairs)) std::abort();
  mig_user_list users;
  // Each pair's old login gets a user, so check_map_valid must accept the map it came from.
  for (const user_map& pair : pairs) users.emplace_back("id-" + pair.old_login, pair.old_login);
  if (!check_map_valid(users, pairs)) std::abort();
  apply_map(users, pairs);
  // size % 3 picks argument 0, 1 or 2 for mangle_user.
  mangle_user(fields[0], static_cast<int>(size % 3));
  return 0;
}
