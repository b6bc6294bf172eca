/*
 * Helpers shared by the fuzz targets. quiet() sends standard output, both standard-error streams
 * and the logger to sinks, and does so once per process. split() cuts the input into NUL-separated
 * fields. arguments owns the strings and the pointer array that make an argv. scratch_dir()
 * creates a temporary directory on its first call and removes it at normal exit; read_file and
 * write_file move the texts that targets parse in and out of it.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "log.h"

namespace fuzz {

namespace {

class null_buffer : public std::streambuf {
 protected:
  // Returning c, or 0 for EOF, is never EOF, so the stream sees every write succeed and never sets
  // badbit.
  int overflow(int c) override { return c == EOF ? 0 : c; }
  // Claims all n bytes were written, so bulk output is dropped without an error either.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class null_log : public LevelLog {
 public:
  null_log() { set_level(LEVEL_DEBUG); }
  void log_unconditionally(log_level_t, const std::string&) override {}
};

}  // namespace

void quiet() {
  // Later calls return at once, so a second target initialiser opens no second FILE and installs
  // no second logger.
  static bool done = false;
  if (done) return;
  done = true;
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) {
    // Descriptor 1 keeps /dev/null open, so the temporary descriptor can be closed straight away.
    dup2(devnull, 1);
    close(devnull);
  }
  // libFuzzer keeps the FILE it took at start-up; the code under test gets a
  // new one that discards (glibc lets the stream variables be reassigned).
  if (FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
  // Static, so the buffer outlives std::cerr and std::clog, which keep pointing at it until exit.
  static null_buffer discard;
  std::cerr.rdbuf(&discard);
  std::clog.rdbuf(&discard);
  set_logger(std::make_unique<null_log>());
}

std::vector<std::string> split(const uint8_t* data, size_t size, size_t max_fields) {
  std::vector<std::string> fields;
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  // One field is always left for the rest, so fields[0] and fields.back() always exist. Example:
  // "a\0b\0c\0d" with max_fields 3 gives "a", "b", "c\0d". Input with no NUL, or max_fields 0 or
  // 1, gives one field holding everything. "a\0" gives "a" and "".
  while (fields.size() + 1 < max_fields) {
    size_t end = start;
    while (end < size && text[end] != '\0') ++end;
    if (end >= size) break;
    fields.emplace_back(text + start, end - start);
    start = end + 1;
  }
  fields.emplace_back(text + start, size - start);
  return fields;
}

arguments::arguments(const std::string& program, std::vector<std::string> args) {
  texts_.reserve(args.size() + 1);
  texts_.push_back(program);
  for (std::string& arg : args) texts_.push_back(std::move(arg));
  // The pointers are taken only after texts_ is complete: a later push_back could reallocate and
  // move the strings' characters.
  for (std::string& text : texts_) pointers_.push_back(&text[0]);
  // The closing nullptr is not counted, since argc() is the pointer count minus one.
  pointers_.push_back(nullptr);
}

namespace {

// Removed with its contents when the process ends normally.
class scratch {
 public:
  scratch() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place. An empty TMPDIR is treated as unset.
    path = std::string(base && *base ? base : "/tmp") + "/velk-fuzz-XXXXXX";
    if (mkdtemp(&path[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~scratch() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing while the process exits.
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

const std::string& scratch_dir() {
  // Created on the first call and destroyed at normal exit, which removes the directory. If
  // mkdtemp fails, that first call throws.
  static const scratch dir;
  return dir.path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened leaves the string stream empty, so the result is "".
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Write failures are not reported.
  out << content;
}

}  // namespace fuzz
