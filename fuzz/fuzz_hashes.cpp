// match_hash on arbitrary stored texts under every hash type, and the two
// producible types checked against their own output.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "hashes/hashes.h"

namespace {

size_t type_count() {
  size_t n = 0;
  while (hash_names()[n] != nullptr) ++n;
  return n;
}

// bcrypt's cost doubles the work per step: a stored text asking for more than
// 2^5 rounds would spend the fuzzer's time in the key schedule, not in our code.
bool too_costly(const std::string& type, const std::string& stored) {
  return type == "blowfish" && stored.size() >= 6 && stored.compare(0, 4, "$2a$") == 0 &&
         stored.compare(4, 2, "05") > 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

// Input: one byte choosing the type (one past the last: the type name is the
// third field), then plain password NUL stored text [NUL type name].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::string> fields = fuzz::split(data + 1, size - 1, 3);
  const size_t choice = data[0] % (type_count() + 1);
  const std::string type = choice < type_count() ? hash_names()[choice]
                           : fields.size() > 2   ? fields[2].c_str()
                                                 : "";
  const std::string plain = fields[0].c_str();
  const std::string stored = fields.size() > 1 ? fields[1].c_str() : "";
  if (too_costly(type, stored)) return 0;

  const int matched = match_hash(plain.c_str(), stored.c_str(), type.c_str());
  if (matched != 0 && matched != 1) std::abort();
  hash_size(type.c_str());
  is_hash_match_supported(type.c_str());

  if (is_hash_supported(type.c_str())) {
    std::vector<char> buffer(hash_size(type.c_str()) + 1);
    if (hash(plain.c_str(), buffer.data(), buffer.size(), type.c_str()) != 0) std::abort();
    // A password over the length bound never matches, its own hash included.
    if (match_hash(plain.c_str(), buffer.data(), type.c_str()) != (plain.size() <= max_password_length))
      std::abort();
    if (hash(plain.c_str(), buffer.data(), buffer.size() - 1, type.c_str()) != -1) std::abort();
  }
  return 0;
}
