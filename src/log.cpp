#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

const char level_str[8][10] = {"EMG", "alr", "cri", "err", "wrn", "ntc", "inf", "dbg"};

namespace {

const int MAX_MSG = 4000;
const int HEADER_LEN = 95;

const pid_t pid = getpid();

// Constructed during static initialisation, destroyed at exit.
std::unique_ptr<Log>& log_instance() {
  static std::unique_ptr<Log> instance(new StderrLog());
  return instance;
}
// Make sure the default logger exists before main, whatever the order of
// static initialisation across files.
const bool log_instance_ready = (log_instance(), true);

int ceil(int a, int b) { return (a + b - 1) / b; }

// Writes one line of at most MAX_MSG bytes of text; the text stops at its first NUL.
template <typename Sink>
void format_line(log_level_t level, const char* text, size_t length, const Sink& sink) {
  char line[MAX_MSG + HEADER_LEN + 1];
  char time_text[HEADER_LEN];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  if (strftime(time_text, sizeof time_text, "%T %Y-%m-%d", &local) == 0) time_text[0] = '\0';
  size_t text_len = strnlen(text, length);
  int n = snprintf(line, sizeof line, "%s [%5d] [%s] %.*s\n", time_text, static_cast<int>(pid),
                   level_str[level & 7], static_cast<int>(text_len), text);
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) n = sizeof line - 1;
  sink(line, n);
}

template <typename Sink>
void format_message(log_level_t level, const std::string& text, const Sink& sink) {
  const int length = static_cast<int>(text.size());
  if (length <= MAX_MSG) {
    format_line(level, text.data(), text.size(), sink);
    return;
  }
  const int pieces = ceil(length, MAX_MSG);
  for (int i = 0; i < pieces; ++i) {
    size_t offset = static_cast<size_t>(i) * MAX_MSG;
    format_line(level, text.data() + offset, std::min<size_t>(MAX_MSG, text.size() - offset), sink);
  }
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

void log(log_level_t level, const std::string& text) { log_instance()->log(level, text); }

void log(log_level_t level, const boost::format& message) { log(level, message.str()); }

void log_errno(log_level_t level, const std::string& text) {
  const int saved = errno;
  log(level, text + ": " + strerror(saved));
}

void log_errno(log_level_t level, const boost::format& message) {
  const int saved = errno;
  std::string text = message.str();
  log(level, text + ": " + strerror(saved));
}

void set_logger(std::unique_ptr<Log> logger) {
  if (!logger) return;
  std::unique_ptr<Log>& current = log_instance();
  if (current.get() == logger.get()) {
    logger.release();
    return;
  }
  current = std::move(logger);
}
