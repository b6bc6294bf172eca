#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "hex.h"

const char level_str[8][10] = {"EMG", "alr", "cri", "err", "wrn", "ntc", "inf", "dbg"};

namespace {

const int MAX_MSG = 4000;
const int HEADER_LEN = 95;

// Read once; a function-local static so that a line logged during another
// file's static initialisation still carries the right id.
pid_t process_id() {
  static const pid_t id = getpid();
  return id;
}

// The process-wide logger. A plain pointer (constant-initialised, trivially
// destroyed) so that a message logged during static initialisation or after
// the owner below has gone at exit is safe: the first creates the default
// logger, the second writes nothing.
Log* log_instance = nullptr;
bool log_shut_down = false;

Log* current_logger() {
  if (!log_instance && !log_shut_down) log_instance = new StderrLog();
  return log_instance;
}

// Creates the default logger during static initialisation and destroys the
// current one at process exit.
struct log_owner {
  log_owner() {
    process_id();
    current_logger();
  }
  ~log_owner() {
    log_shut_down = true;
    delete log_instance;
    log_instance = nullptr;
  }
  log_owner(const log_owner&) = delete;
  log_owner& operator=(const log_owner&) = delete;
} owner;

// The most characters one byte of text can become in a line ("\x1B").
const int MAX_ESCAPE = 4;

// Copies `length` bytes of text to `out` so that no line can come from the
// caller: LF and CR become "\n" and "\r"; DEL and every other control byte
// but the tab (some of our own debug lines start with one) become "\xHH".
// Everything else, a backslash and UTF-8 included, is copied as it is, so a
// text without control bytes is written exactly as given. Returns the end of the copy.
char* escape_text(const char* text, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) {
      *out++ = static_cast<char>(c);
    } else if (c == '\t') {
      *out++ = '\t';
    } else if (c == '\n' || c == '\r') {
      *out++ = '\\';
      *out++ = c == '\n' ? 'n' : 'r';
    } else {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = upperhexdigit(c >> 4);
      *out++ = upperhexdigit(c & 0x0F);
    }
  }
  return out;
}

// Writes one line of at most MAX_MSG bytes of text; the text stops at its first NUL.
template <typename Sink>
void format_line(log_level_t level, const char* text, size_t length, const Sink& sink) {
  char line[HEADER_LEN + MAX_ESCAPE * MAX_MSG + 1];
  char time_text[HEADER_LEN];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(time_text, sizeof time_text, "%T %Y-%m-%d", &local) == 0) time_text[0] = '\0';
  // The header needs well under HEADER_LEN; cut short it would still end before the text.
  int n = snprintf(line, HEADER_LEN, "%s [%5d] [%s] ", time_text, static_cast<int>(process_id()),
                   level_str[level & 7]);
  if (n < 0) return;
  if (n >= HEADER_LEN) n = HEADER_LEN - 1;
  char* end = escape_text(text, strnlen(text, std::min<size_t>(length, MAX_MSG)), line + n);
  *end++ = '\n';
  sink(line, static_cast<int>(end - line));
}

template <typename Sink>
void format_message(log_level_t level, const std::string& text, const Sink& sink) {
  if (text.size() <= static_cast<size_t>(MAX_MSG)) {
    format_line(level, text.data(), text.size(), sink);
    return;
  }
  // Consecutive pieces of MAX_MSG bytes, the last holding the remainder; sizes
  // beyond int are walked with size_t so nothing is lost or repeated.
  for (size_t offset = 0; offset < text.size(); offset += MAX_MSG)
    format_line(level, text.data() + offset, std::min<size_t>(MAX_MSG, text.size() - offset), sink);
}

}  // namespace

FileLog::FileLog(const std::string& path) : file_name(path), fd(open(path)) {}

FileLog::~FileLog() {
  try {
    close();
  } catch (...) {
  }
}

int FileLog::open(const std::string& path) {
  int d = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (d < 0) throw system_error("Unable to open log file " + path);
  return d;
}

void FileLog::close() {
  if (::close(fd) != 0) throw system_error("Unable to close log file " + file_name);
}

void FileLog::log_unconditionally(log_level_t level, const std::string& text) {
  format_message(level, text, *this);
}

void FileLog::operator()(const char* data, int length) const {
  // A failed or short write loses the line; there is nowhere to report it.
  ssize_t ignored = ::write(fd, data, length);
  (void)ignored;
}

void StderrLog::log_unconditionally(log_level_t level, const std::string& text) {
  format_message(level, text, *this);
}

void StderrLog::operator()(const char* data, int length) const {
  ssize_t ignored = ::write(2, data, length);
  (void)ignored;
}

system_error::system_error(const std::string& text) : std::runtime_error(format_message(text)) {
  saved_errno = errno;
}

std::string system_error::format_message(const std::string& text) {
  return (boost::format("%1%: %2%") % text % strerror(errno)).str();
}

void log(log_level_t level, const std::string& text) {
  if (Log* logger = current_logger()) logger->log(level, text);
}

bool log_enabled(log_level_t level) {
  Log* logger = current_logger();
  return logger && logger->enabled(level);
}

void log(log_level_t level, const boost::format& message) {
  // Rendering copies every argument once more; skip it for a line that is dropped
  // (debug lines carry whole request values, which may be megabytes long).
  if (log_enabled(level)) log(level, message.str());
}

void log_errno(log_level_t level, const std::string& text) {
  const int saved = errno;
  log(level, text + ": " + strerror(saved));
}

void log_errno(log_level_t level, const boost::format& message) {
  const int saved = errno;
  std::string text = message.str();
  log(level, text + ": " + strerror(saved));
}

std::string escape_control_bytes(const std::string& text) {
  std::string escaped(text.size() * MAX_ESCAPE, '\0');
  escaped.resize(escape_text(text.data(), text.size(), &escaped[0]) - escaped.data());
  return escaped;
}

void set_logger(std::unique_ptr<Log> logger) {
  if (!logger) return;
  Log* previous = log_instance;
  log_instance = logger.release();
  if (previous != log_instance) delete previous;
}
