// Password checks per second for the hash types a login may meet most:
// sha1 (what the service stores), md5_crypt and blowfish at cost 10.
// Usage: bench_hashes [seconds per type, default 2]

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "hashes/hashes.h"

namespace {

double matches_per_second(const char* type, const char* plain, const char* stored, double seconds) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    if (match_hash(plain, stored, type) != 1) {
      std::fprintf(stderr, "%s: the benchmark vector does not match\n", type);
      std::exit(1);
    }
    ++count;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // Vectors from independent tools: Python's hashlib, `openssl passwd -1`,
  // and libxcrypt's "$2x$" crypt with the prefix set to "$2a$".
  const struct {
    const char* type;
    const char* plain;
    const char* stored;
  } cases[] = {
      {"sha1", "password", "5baa61e4c9b93f3f0682250b6cf8331b7ee68fd8"},
      {"md5_crypt", "password", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
      {"blowfish", "bench password", "$2a$10$BenchBenchBenchBenchBecd87rv7QawUoa1MKictVQzks0tg8uwO"},
  };
  std::printf("%-12s %14s\n", "type", "matches/s");
  for (const auto& c : cases)
    std::printf("%-12s %14.1f\n", c.type, matches_per_second(c.type, c.plain, c.stored, seconds));
  return 0;
}
