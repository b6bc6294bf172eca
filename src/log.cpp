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

size_t control_character_length(const char* text, size_t length) {
  if (length == 0) return 0;
  const unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && length >= 2) {
    const unsigned char next = static_cast<unsigned char>(text[1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

size_t utf8_sequence_length(const char* text, size_t length) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  if (length == 0) return 0;
  if (s[0] < 0x80) return 1;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (s[0] >= 0xC2 && s[0] <= 0xDF) {
    n = 2;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
    n = 3;
    if (s[0] == 0xE0) low = 0xA0;
    if (s[0] == 0xED) high = 0x9F;
  } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
    n = 4;
    if (s[0] == 0xF0) low = 0x90;
    if (s[0] == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (length < n || s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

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

// The most characters one byte of text can become in a line ("\x1B"; a C1
// control's two bytes become eight, a bidirectional control's three six).
const int MAX_ESCAPE = 4;

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069): three bytes in UTF-8, E2 80 AA..AE and E2 81 A6..A9.
// Printed raw they make a line read differently from its bytes.
bool is_bidi_control(const unsigned char* s, size_t length) {
  if (length < 3 || s[0] != 0xE2) return false;
  return (s[1] == 0x80 && s[2] >= 0xAA && s[2] <= 0xAE) || (s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9);
}

char* escape_byte(unsigned char c, char* out) {
  *out++ = '\\';
  *out++ = 'x';
  *out++ = upperhexdigit(c >> 4);
  *out++ = upperhexdigit(c & 0x0F);
  return out;
}

// Copies `length` bytes of text to `out` so that no line can come from the
// caller and nothing in it acts on a terminal: LF and CR become "\n" and "\r";
// DEL, every other C0 control byte but the tab (some of our own debug lines
// start with one), both bytes of a C1 control and every byte that is not part
// of well-formed UTF-8 become "\xHH"; a bidirectional control becomes "\uHHHH".
// Everything else, a backslash and well-formed UTF-8 included, is copied as it
// is, so a text without such characters is written exactly as given.
// Returns the end of the copy.
char* escape_text(const char* text, size_t length, char* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned char c = s[i];
    size_t n = 0;
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      *out++ = static_cast<char>(c);
      ++i;
    } else if (c == '\n' || c == '\r') {
      *out++ = '\\';
      *out++ = c == '\n' ? 'n' : 'r';
      ++i;
    } else if ((n = control_character_length(text + i, length - i)) != 0) {
      for (const size_t end = i + n; i < end; ++i) out = escape_byte(s[i], out);
    } else if (is_bidi_control(s + i, length - i)) {
      const unsigned code = 0x2000u | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      *out++ = '\\';
      *out++ = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) *out++ = upperhexdigit((code >> shift) & 0x0F);
      i += 3;
    } else if ((n = utf8_sequence_length(text + i, length - i)) != 0) {
      out = std::copy(text + i, text + i + n, out);
      i += n;
    } else {
      // A byte that starts no well-formed sequence: whatever a lenient decoder
      // would make of it (an overlong ESC, say), the terminal gets plain text.
      out = escape_byte(c, out);
      ++i;
    }
  }
  return out;
}

// Where a piece of at most MAX_MSG bytes starting at `offset` ends: at
// MAX_MSG, moved back to the start of a UTF-8 sequence that would otherwise be
// cut (one lead byte before at most three continuation bytes), so that no
// character is split across two lines and escaped as broken bytes.
size_t piece_end(const std::string& text, size_t offset) {
  size_t end = offset + MAX_MSG;
  if (end >= text.size()) return text.size();
  size_t back = end;
  while (back > offset && end - back < 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  if (back > offset && back < end && utf8_sequence_length(&text[back], text.size() - back) > end - back)
    return back;
  return end;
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
  for (size_t offset = 0, end; offset < text.size(); offset = end) {
    end = piece_end(text, offset);
    format_line(level, text.data() + offset, end - offset, sink);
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
