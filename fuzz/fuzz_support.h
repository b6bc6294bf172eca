#ifndef VELK_FUZZ_SUPPORT_H
#define VELK_FUZZ_SUPPORT_H

// Shared by the fuzz targets: quiet output, fields cut from the input, argument
// vectors and a scratch directory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Silences the code under test once: standard output goes to /dev/null, and the
// C and C++ standard-error streams and the process-wide logger write nothing.
// File descriptor 2 itself stays open, because libFuzzer and the sanitizers
// report through it.
void quiet();

// The input cut at every NUL byte into at most `max_fields` fields; the last
// field keeps the rest, NULs included.
std::vector<std::string> split(const uint8_t* data, size_t size, size_t max_fields);

// A null-terminated argv over `args`, with a program name in front; the
// pointers stay valid while this object lives and is not copied.
class arguments {
 public:
  arguments(const std::string& program, std::vector<std::string> args);
  arguments(const arguments&) = delete;
  arguments& operator=(const arguments&) = delete;
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// A directory of its own under $TMPDIR for the life of the process.
const std::string& scratch_dir();

// The whole file at `path` ("" when it cannot be read).
std::string read_file(const std::string& path);

// Writes `content` to `path`, replacing it.
void write_file(const std::string& path, const std::string& content);

}  // namespace fuzz

#endif
