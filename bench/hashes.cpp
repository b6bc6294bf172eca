// Password checks per second for the hash types a login may meet most:
// sha1 (what the service stores), md5_crypt and blowfish at cost 10; then the
// time of one check at the bounds for every type (the longest password a check
// takes, the highest blowfish cost), and the blowfish cost steps up to the bound,
// which show where the bound sits.
// Usage: bench_hashes [seconds per type, default 2]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hashes/hashes.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double matches_per_second(const char* type, const char* plain, const char* stored, double seconds) {
  const auto start = clock_type::now();
  long count = 0;
  double elapsed = 0;
  do {
    if (match_hash(plain, stored, type) != 1) {
      std::fprintf(stderr, "%s: the benchmark vector does not match\n", type);
      std::exit(1);
    }
    ++count;
    elapsed = seconds_since(start);
  } while (elapsed < seconds);
  return count / elapsed;
}

// Milliseconds per check, matching or not: the work is the same either way.
double milliseconds_per_check(const char* type, const char* plain, const std::string& stored,
                              double seconds) {
  const auto start = clock_type::now();
  long count = 0;
  double elapsed = 0;
  do {
    match_hash(plain, stored.c_str(), type);
    ++count;
    elapsed = seconds_since(start);
  } while (elapsed < seconds);
  return 1000 * elapsed / count;
}

// A blowfish text of `cost` with a fixed salt; the check's work does not
// depend on whether it matches.
std::string blowfish_text(int cost) {
  char head[8];
  std::snprintf(head, sizeof head, "$2a$%02d$", cost);
  return head + std::string(53, 'B');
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

  // One stored text of each type's shape; passwords of 8 bytes, of 511 (the
  // longest that libxcrypt, behind des and blowfish, takes) and at the bound.
  const std::string longest(max_password_length, 'p'), crypt_longest(511, 'p');
  const struct {
    const char* type;
    std::string stored;
  } at_bound[] = {
      {"md5", std::string(32, '0')},
      {"sha1", std::string(40, '0')},
      {"des", "abJnggxhB/yWI"},
      {"blowfish", blowfish_text(max_blowfish_cost)},
      {"md5_crypt", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
      {"md5_crypt_ap", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/"},
      {"sha1_d_104", std::string(104, '0')},
      {"sha1_d_1240", std::string(1240, '0')},
      {"hmac_sha1_base64", "secret|wjcjc3s0rJTUZY4Ul47B57t++P8="},
  };
  std::printf("\nms per check at the bounds (password %zu bytes, blowfish cost %d)\n",
              max_password_length, max_blowfish_cost);
  std::printf("%-17s %10s %10s %10s\n", "type", "8 bytes", "511 bytes", "longest");
  for (const auto& c : at_bound)
    std::printf("%-17s %10.3f %10.3f %10.3f\n", c.type,
                milliseconds_per_check(c.type, "password", c.stored, seconds),
                milliseconds_per_check(c.type, crypt_longest.c_str(), c.stored, seconds),
                milliseconds_per_check(c.type, longest.c_str(), c.stored, seconds));

  std::printf("\nblowfish ms per check by cost\n");
  for (int cost = 10; cost <= max_blowfish_cost; ++cost)
    std::printf("cost %-12d %10.1f\n", cost,
                milliseconds_per_check("blowfish", "password", blowfish_text(cost), seconds));
  return 0;
}
